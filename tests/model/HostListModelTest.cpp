// The host list model: every field of the service's host objects with its default,
// hosts without a usable id left out, the roles QML reads, the bounds on what a service
// can make it hold and show, and the device-ID check.
#include <gtest/gtest.h>

#include <QJsonObject>
#include <QSignalSpy>

#include "model/HostListModel.h"
#include "model/ShownText.h"
#include "support/CategoryLog.h"

namespace zorvanesse::model {
namespace {

// Each row reads one JSON value through ReadHostEntry and checks all eight fields. A key that is
// missing or has the wrong JSON type falls back to its default instead of failing the entry: empty
// text, false, and "Windows" for the OS name. So a null or numeric os_name still reads as Windows,
// and a value that is not an object gives an entry with an empty id.
TEST(HostListModelTest, FieldsAndDefaults) {
  // The "mistyped keys" row shows that only a JSON bool counts for the two flags: is_owner as the
  // string "true" and can_connect as the number 1 both stay false.
  const struct { const char* name; QJsonValue value; HostEntry expected; } table[] = {
      {"every key", QJsonObject{{"id", "h"}, {"name", "N"}, {"os_name", "Linux"}, {"os_version", "6"},
                                {"agent_version", "0.1"}, {"is_owner", true}, {"can_connect", true},
                                {"agent_alive_at", "yesterday at noon"}},
       {"h", "N", "Linux", "6", "0.1", true, true, "yesterday at noon"}},
      {"only an id", QJsonObject{{"id", "h"}}, {"h", "", "Windows", "", "", false, false, ""}},
      {"mistyped keys", QJsonObject{{"id", "h"}, {"name", 3}, {"os_name", QJsonValue::Null},
                                    {"os_version", true}, {"agent_version", QJsonArray{}},
                                    {"is_owner", "true"}, {"can_connect", 1}, {"agent_alive_at", 5}},
       {"h", "", "Windows", "", "", false, false, ""}},
      {"numeric os name", QJsonObject{{"id", "h"}, {"os_name", 11}}, {"h", "", "Windows", "", "", false, false, ""}},
      {"not an object", QJsonValue(QStringLiteral("h")), {"", "", "Windows", "", "", false, false, ""}},
  };
  for (const auto& row : table) {
    // All rows share the same EXPECT lines, so the trace tags any failure with the row's name.
    SCOPED_TRACE(row.name);
    // Each row is read on its own, so one row's fallbacks can't leak into the next.
    const HostEntry e = ReadHostEntry(row.value);
    EXPECT_EQ(e.id, row.expected.id);
    EXPECT_EQ(e.name, row.expected.name);
    EXPECT_EQ(e.osName, row.expected.osName);
    EXPECT_EQ(e.osVersion, row.expected.osVersion);
    EXPECT_EQ(e.agentVersion, row.expected.agentVersion);
    EXPECT_EQ(e.isOwner, row.expected.isOwner);
    EXPECT_EQ(e.canConnect, row.expected.canConnect);
    EXPECT_EQ(e.lastSeen, row.expected.lastSeen);
  }
}

// SetHosts keeps only elements that are objects with a string id. Of the six given, it drops the
// numeric id 7, the object without an id, the number 5 and the null. That leaves "a" then "b", in
// input order.
TEST(HostListModelTest, RowsRolesAndResets) {
  HostListModel model;
  // Every SetHosts is one full model reset, so the spy counts calls rather than changes.
  QSignalSpy resets(&model, &QAbstractItemModel::modelReset);
  model.SetHosts(QJsonArray{QJsonObject{{"id", "a"}, {"name", "A"}, {"can_connect", true}},
                            QJsonObject{{"id", 7}}, QJsonObject{{"name", "no id"}}, 5, QJsonValue::Null,
                            QJsonObject{{"id", "b"}, {"is_owner", true}}});
  // A single reset covers the whole replacement, however many elements are filtered out.
  EXPECT_EQ(resets.count(), 1);
  ASSERT_EQ(model.rowCount(), 2);
  // The list is flat: any valid index used as a parent has no children.
  EXPECT_EQ(model.rowCount(model.index(0)), 0);
  const auto roles = model.roleNames();
  // The roles start at Qt::UserRole + 1 (257) and run in field order, hostId through lastSeen. The
  // roles 256 and 265, just outside that range, must give an invalid QVariant.
  const std::pair<int, const char*> names[] = {{257, "hostId"}, {258, "hostName"}, {259, "osName"},
                                               {260, "osVersion"}, {261, "agentVersion"}, {262, "isOwner"},
                                               {263, "canConnect"}, {264, "lastSeen"}};
  // The table holds exactly these eight names, so a role added without a name would show up here.
  EXPECT_EQ(roles.size(), 8);
  for (const auto& [role, name] : names) {
    EXPECT_EQ(roles.value(role), QByteArray(name));
  }
  EXPECT_EQ(model.data(model.index(0), 257).toString(), "a");
  EXPECT_EQ(model.data(model.index(0), 258).toString(), "A");
  // Host "a" has no os_name, so the default from ReadHostEntry shows through the role.
  EXPECT_EQ(model.data(model.index(0), 259).toString(), "Windows");
  EXPECT_EQ(model.data(model.index(0), 263).toBool(), true);
  EXPECT_EQ(model.data(model.index(1), 262).toBool(), true);
  // canConnect is a real bool even when the key was absent, not an empty QVariant that QML would
  // read as undefined.
  EXPECT_EQ(model.data(model.index(1), 263).metaType(), QMetaType::fromType<bool>());
  EXPECT_FALSE(model.data(model.index(0), 256).isValid());
  EXPECT_FALSE(model.data(model.index(0), 265).isValid());
  // Row 2 is past the end of the two rows, and an invalid index is refused in the same way.
  EXPECT_FALSE(model.data(model.index(2), 257).isValid());
  EXPECT_FALSE(model.data(QModelIndex(), 257).isValid());
  ASSERT_NE(model.HostAt(1), nullptr);
  EXPECT_EQ(model.HostAt(1)->id, "b");
  // HostAt checks both ends and returns null instead of asserting, for -1 as well as for
  // rowCount().
  EXPECT_EQ(model.HostAt(-1), nullptr);
  EXPECT_EQ(model.HostAt(2), nullptr);

  model.SetHosts(QJsonArray{QJsonObject{{"id", "a"}, {"name", "A"}, {"can_connect", true}},
                            QJsonObject{{"id", "b"}, {"is_owner", true}}});
  EXPECT_EQ(resets.count(), 2);  // also when nothing changed
  // An empty array still resets the model and leaves it with no rows.
  model.SetHosts({});
  EXPECT_EQ(resets.count(), 3);
  EXPECT_EQ(model.rowCount(), 0);
}

// A service that lists far more hosts than asked for: the first kMaxHosts elements are
// read, the rest refused in one log line, and an over-long id leaves its host out.
TEST(HostListModelTest, KeepsABoundedList) {
  // Captures the lines logged in that category for the rest of the test.
  zorvan::test::CategoryLog log("zorvanesse.app");
  QJsonArray hosts;
  // One character past kMaxHostIdChars: this host is left out, but it still takes one of the
  // kMaxHosts read slots.
  hosts.append(QJsonObject{{"id", QString(kMaxHostIdChars + 1, u'i')}, {"name", "long id"}});
  // Exactly kMaxHostIdChars is allowed, so this host becomes row 0.
  hosts.append(QJsonObject{{"id", QString(kMaxHostIdChars, u'i')}, {"name", "longest id"}});
  // The list totals 3 × kMaxHosts elements: the two above plus indices 2 through 3 × kMaxHosts −
  // 1.
  for (int i = 2; i < 3 * kMaxHosts; ++i) hosts.append(QJsonObject{{"id", QStringLiteral("h%1").arg(i)}});
  HostListModel model;
  model.SetHosts(hosts);
  // Worked through with K = kMaxHosts: elements 0 to K−1 are read, and the over-long id at index 0
  // is dropped. That leaves K−1 rows, from "longest id" to h(K−1). The remaining 3K − K = 2K
  // elements are refused.
  ASSERT_EQ(model.rowCount(), kMaxHosts - 1);
  EXPECT_EQ(model.HostAt(0)->name, "longest id");
  EXPECT_EQ(model.HostAt(kMaxHosts - 2)->id, QStringLiteral("h%1").arg(kMaxHosts - 1));
  const QStringList lines = log.Lines();
  // Both reasons share one log line, not one line per refused host.
  ASSERT_EQ(lines.size(), 1) << lines.join('\n').toStdString();
  // 2 × kMaxHosts is the count refused beyond the bound, and the single over-long id is reported
  // beside it.
  EXPECT_TRUE(lines[0].contains(QStringLiteral("refused %1 beyond them and 1 with an id longer").arg(2 * kMaxHosts)))
      << lines[0].toStdString();

  // Within the bound nothing is logged.
  model.SetHosts(QJsonArray{QJsonObject{{"id", "a"}}});
  EXPECT_EQ(model.rowCount(), 1);
  // Still one line: a list within both bounds adds nothing to the log.
  EXPECT_EQ(log.Lines().size(), 1);
}

// QML gets the texts cut for showing; the entries keep them whole.
TEST(HostListModelTest, ShowsTextsCutAndKeepsThemWhole) {
  // 1 << 20 is 1,048,576 characters, far past kMaxShownServiceChars. The entry must keep all of it
  // while the roles show a prefix.
  const QString huge(1 << 20, u'N');
  // A pair of UTF-16 code units across the bound is left out whole.
  const QString pair = QString(kMaxShownServiceChars - 1, u'x') + QString::fromUtf8("\xF0\x9F\x98\x80");
  HostListModel model;
  model.SetHosts(QJsonArray{QJsonObject{{"id", "h"}, {"name", huge}, {"os_name", pair}, {"os_version", huge},
                                        {"agent_version", huge}, {"agent_alive_at", huge}}});
  ASSERT_EQ(model.rowCount(), 1);
  // (Compared by truth and size: a failure prints no megabytes.)
  EXPECT_TRUE(model.HostAt(0)->name == huge) << model.HostAt(0)->name.size();
  EXPECT_TRUE(model.HostAt(0)->lastSeen == huge) << model.HostAt(0)->lastSeen.size();
  const QModelIndex row = model.index(0);
  // The four roles fed oversized text must each show exactly the first kMaxShownServiceChars
  // units.
  for (int role : {HostListModel::HostNameRole, HostListModel::OsVersionRole, HostListModel::AgentVersionRole,
                   HostListModel::LastSeenRole}) {
    const QString shown = model.data(row, role).toString();
    EXPECT_TRUE(shown == huge.left(kMaxShownServiceChars)) << role << ": " << shown.size() << " characters";
  }
  // The OS name is kMaxShownServiceChars − 1 units of x plus a 2-unit pair, kMaxShownServiceChars
  // + 1 units in all. Cutting at the bound would keep half the pair, so the shown text stops at
  // kMaxShownServiceChars − 1.
  EXPECT_EQ(model.data(row, HostListModel::OsNameRole).toString(), pair.left(kMaxShownServiceChars - 1));
  // A short id passes through unchanged.
  EXPECT_EQ(model.data(row, HostListModel::HostIdRole).toString(), "h");
}

// DeviceIdForSaving turns the text a user typed into the id that is sent, or nullopt when the text
// can't be sent.
TEST(HostListModelTest, DeviceIds) {
  const QString guid = QStringLiteral("0f8fad5b-d9cb-469f-a165-70867728950e");
  // Accepted: the bare form, with one brace on either side or both, and surrounding whitespace
  // trimmed. Letter case is kept as entered. The first digit of the third group must be 4 or 1 (0,
  // 6 and 9 are refused). The first digit of the fourth group passes as a or B but not as c or 7.
  // Missing hyphens, doubled braces, an extra trailing digit and empty text all give nullopt.
  const struct { QString entered; std::optional<QString> sent; } table[] = {
      {guid, guid},
      {"{" + guid + "}", guid},
      {"{" + guid, guid},
      {guid + "}", guid},
      {"  " + guid.toUpper() + "\t", guid.toUpper()},
      {"0f8fad5b-d9cb-169f-B165-70867728950e", QStringLiteral("0f8fad5b-d9cb-169f-B165-70867728950e")},
      {"0f8fad5b-d9cb-069f-a165-70867728950e", std::nullopt},
      {"0f8fad5b-d9cb-669f-a165-70867728950e", std::nullopt},
      {"0f8fad5b-d9cb-969f-a165-70867728950e", std::nullopt},
      {"0f8fad5b-d9cb-469f-c165-70867728950e", std::nullopt},
      {"0f8fad5b-d9cb-469f-7165-70867728950e", std::nullopt},
      {"0f8fad5bd9cb469fa16570867728950e", std::nullopt},
      {"{{" + guid + "}}", std::nullopt},
      {"", std::nullopt},
      {guid + "0", std::nullopt},
  };
  for (const auto& row : table) {
    EXPECT_EQ(DeviceIdForSaving(row.entered), row.sent) << row.entered.toStdString();
  }
}

}  // namespace
}  // namespace zorvanesse::model
