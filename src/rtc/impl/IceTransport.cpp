/*
 * Wraps a libnice agent with a single UDP stream of one component, created on the network thread's
 * main context so that its signals and received datagrams are delivered there. The constructor
 * sets servers, ports and credentials, then connects four signal handlers and a receive callback,
 * each with `this` as data. gather(), setRemoteCredentials() and addRemoteCandidate() feed the
 * agent, and its signals come back through Callbacks. mutex_ is shared by send() and
 * selectedPair() with close() and OnSelectedPair. close() disconnects the handlers at once and
 * posts the agent's teardown to the network thread.
 */
#include "rtc/impl/IceTransport.h"

#include <nice/agent.h>
#include <sys/socket.h>

#include <stdexcept>

#include "rtc/impl/Internal.h"
#include "rtc/impl/NetworkThread.h"

namespace rtc::impl {
namespace {

// Receive buffer asked for on the selected pair's socket (the kernel doubles it and caps
// it at net.core.rmem_max). The default of some 200 KB holds about a hundred datagrams: a
// burst of SCTP data from a peer on the same host overflows it whenever the network
// thread falls behind, and STUN consent checks are dropped along with the data; two lost
// consent rounds end the connection. This room holds the SCTP data a peer may have in
// flight (its send buffer) several times over.
constexpr int kReceiveBufferBytes = 1024 * 1024;

// Asks for a larger SO_RCVBUF on the socket of the selected pair and releases the socket reference
// afterwards. A setsockopt failure is ignored, which leaves the default buffer.
void EnlargeReceiveBuffer(NiceAgent* agent, unsigned stream) {
  GSocket* socket = nice_agent_get_selected_socket(agent, stream, 1);
  if (!socket) return;
  int fd = g_socket_get_fd(socket);
  int size = kReceiveBufferBytes;
  if (fd >= 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
  g_object_unref(socket);
}

}  // namespace

// Each throw after the agent exists releases it first, because a destructor does not run for a
// constructor that throws. Under the relay policy libnice is told to force relays, and OnCandidate
// also drops every non-relay candidate.
IceTransport::IceTransport(const Configuration& config, const std::vector<Server>& servers,
                           bool controlling, Callbacks callbacks)
    : callbacks_(std::move(callbacks)),
      relayOnly_(config.iceTransportPolicy == TransportPolicy::Relay) {
  GMainContext* context = NetworkThread::Instance().context();
  agent_ = nice_agent_new_full(context, NICE_COMPATIBILITY_RFC5245,
                               static_cast<NiceAgentOption>(NICE_AGENT_OPTION_REGULAR_NOMINATION |
                                                            NICE_AGENT_OPTION_CONSENT_FRESHNESS));
  if (!agent_) throw std::runtime_error("ICE agent creation failed");
  g_object_set(agent_, "ice-tcp", FALSE, "ice-udp", TRUE, "upnp", FALSE, "controlling-mode",
               controlling ? TRUE : FALSE, "force-relay", relayOnly_ ? TRUE : FALSE, nullptr);
  // libnice takes one STUN server: the first one given.
  for (const auto& server : servers) {
    // TURN entries are skipped here; every one of them becomes a relay below.
    if (server.turn) continue;
    g_object_set(agent_, "stun-server", server.address.c_str(), "stun-server-port",
                 unsigned(server.port), nullptr);
    break;
  }
  stream_ = nice_agent_add_stream(agent_, 1);
  if (stream_ == 0) {
    g_object_unref(agent_);
    agent_ = nullptr;
    throw std::runtime_error("ICE stream creation failed");
  }
  nice_agent_set_stream_name(agent_, stream_, "application");
  // Local ports for component 1 are taken only within the configured range.
  nice_agent_set_port_range(agent_, stream_, 1, config.portRangeBegin, config.portRangeEnd);
  for (const auto& server : servers) {
    if (!server.turn) continue;
    nice_agent_set_relay_info(agent_, stream_, 1, server.address.c_str(), server.port,
                              server.username.c_str(), server.password.c_str(),
                              NICE_RELAY_TYPE_TURN_UDP);
  }
  // A bind address restricts the agent to that local address. Text that is not an IP literal
  // throws invalid_argument.
  if (config.bindAddress) {
    NiceAddress address;
    nice_address_init(&address);
    if (!nice_address_set_from_string(&address, config.bindAddress->c_str())) {
      g_object_unref(agent_);
      agent_ = nullptr;
      throw std::invalid_argument("Bind address must be an IP address");
    }
    nice_agent_add_local_address(agent_, &address);
  }
  // libnice returns newly allocated strings. They are copied, with null becoming empty, and then
  // freed.
  gchar* ufrag = nullptr;
  gchar* pwd = nullptr;
  nice_agent_get_local_credentials(agent_, stream_, &ufrag, &pwd);
  ufrag_ = ufrag ? ufrag : "";
  pwd_ = pwd ? pwd : "";
  g_free(ufrag);
  g_free(pwd);

  // Every handler and the receive callback get `this`, which is how close() finds them to
  // disconnect.
  g_signal_connect(agent_, "new-candidate-full", G_CALLBACK(&IceTransport::OnCandidate), this);
  g_signal_connect(agent_, "candidate-gathering-done", G_CALLBACK(&IceTransport::OnGatheringDone),
                   this);
  g_signal_connect(agent_, "component-state-changed", G_CALLBACK(&IceTransport::OnStateChanged),
                   this);
  g_signal_connect(agent_, "new-selected-pair-full", G_CALLBACK(&IceTransport::OnSelectedPair),
                   this);
  nice_agent_attach_recv(agent_, stream_, 1, context, &IceTransport::OnReceive, this);
}

IceTransport::~IceTransport() {
  close();
}

// Runs once per transport. If libnice cannot start gathering, onGatheringDone fires at once so
// nothing waits for an end that never comes. gathering_ stays true, so there is no retry.
void IceTransport::gather() {
  if (gathering_ || !agent_) return;
  gathering_ = true;
  if (!nice_agent_gather_candidates(agent_, stream_)) {
    LogWarning("ICE: candidate gathering could not start");
    if (callbacks_.onGatheringDone) callbacks_.onGatheringDone();
  }
}

void IceTransport::setRemoteCredentials(const std::string& ufrag, const std::string& pwd) {
  if (agent_) nice_agent_set_remote_credentials(agent_, stream_, ufrag.c_str(), pwd.c_str());
}

// Only UDP candidates of a known type, for component 1 and with a resolved address, are passed on.
// The candidate is turned back into SDP text for libnice to parse and handed over in a one-element
// list. The list and the parsed candidate are freed here, and true means libnice added it.
bool IceTransport::addRemoteCandidate(const Candidate& candidate) {
  if (!agent_ || candidate.transportType() != Candidate::TransportType::Udp ||
      candidate.type() == Candidate::Type::Unknown || candidate.component() != 1)
    return false;
  if (candidate.family() == Candidate::Family::Unresolved) return false;  // mDNS names
  std::string line = static_cast<std::string>(candidate);
  NiceCandidate* parsed = nice_agent_parse_remote_candidate_sdp(agent_, stream_, line.c_str());
  if (!parsed) return false;
  GSList* list = g_slist_append(nullptr, parsed);
  int added = nice_agent_set_remote_candidates(agent_, stream_, 1, list);
  g_slist_free(list);
  nice_candidate_free(parsed);
  return added > 0;
}

// May be called from any thread, so closed_ is read under mutex_. Returns false after close() and
// whenever libnice reports a negative count.
bool IceTransport::send(const uint8_t* data, size_t size) {
  std::lock_guard lock(mutex_);
  if (closed_ || !agent_) return false;
  int sent = nice_agent_send(agent_, stream_, 1, static_cast<guint>(size),
                             reinterpret_cast<const gchar*>(data));
  return sent >= 0;
}

// Either pointer may be null to skip that side. Returns false until a pair is selected, and also
// when either side could not be converted by ToCandidate.
bool IceTransport::selectedPair(Candidate* local, Candidate* remote) const {
  std::lock_guard lock(mutex_);
  if (!selectedLocal_ || !selectedRemote_) return false;
  if (local) *local = *selectedLocal_;
  if (remote) *remote = *selectedRemote_;
  return true;
}

// Only the first call acts. The handlers are disconnected immediately, so no libnice signal
// reaches this object after close() returns, and agent_ is nulled so later calls skip the agent.
void IceTransport::close() {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    closed_ = true;
  }
  if (!agent_) return;
  // Safe inside a signal emission: no handler of ours runs after this.
  g_signal_handlers_disconnect_by_data(agent_, this);
  // Detaching the receive callback and closing the agent happen outside any libnice
  // callback that may be on the stack now.
  NiceAgent* agent = agent_;
  unsigned stream = stream_;
  agent_ = nullptr;
  // The lambda captures the agent and stream by value, not `this`, so it still works when the
  // transport is destroyed before it runs.
  NetworkThread::Instance().post([agent, stream] {
    nice_agent_attach_recv(agent, stream, 1, NetworkThread::Instance().context(), nullptr, nullptr);
    // The agent is released once libnice has finished (TURN deallocations included).
    nice_agent_close_async(
        agent, [](GObject* source, GAsyncResult*, gpointer) { g_object_unref(source); }, nullptr);
  });
}

std::optional<Candidate> IceTransport::ToCandidate(const NiceCandidate* c) {
  if (c->transport != NICE_CANDIDATE_TRANSPORT_UDP) return std::nullopt;
  const char* type = nullptr;
  switch (c->type) {
    case NICE_CANDIDATE_TYPE_HOST:
      type = "host";
      break;
    case NICE_CANDIDATE_TYPE_SERVER_REFLEXIVE:
      type = "srflx";
      break;
    case NICE_CANDIDATE_TYPE_PEER_REFLEXIVE:
      type = "prflx";
      break;
    case NICE_CANDIDATE_TYPE_RELAYED:
      type = "relay";
      break;
    default:
      return std::nullopt;
  }
  char address[NICE_ADDRESS_STRING_LEN];
  nice_address_to_string(&c->addr, address);
  std::string text = "candidate:";
  // An empty foundation becomes "0" so the line keeps all its fields.
  text += c->foundation[0] ? c->foundation : "0";
  text += ' ' + std::to_string(c->component_id) + " UDP " + std::to_string(c->priority) + ' ' +
          address + ' ' + std::to_string(nice_address_get_port(&c->addr)) + " typ " + type;
  // Reflexive and relayed candidates carry their base as raddr and rport when libnice gave a valid
  // one.
  if (c->type != NICE_CANDIDATE_TYPE_HOST && nice_address_is_valid(&c->base_addr)) {
    char base[NICE_ADDRESS_STRING_LEN];
    nice_address_to_string(&c->base_addr, base);
    text += std::string(" raddr ") + base + " rport " +
            std::to_string(nice_address_get_port(&c->base_addr));
  }
  try {
    return Candidate(text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Under the relay-only policy every non-relay candidate is dropped before it reaches the callback.
void IceTransport::OnCandidate(NiceAgent*, NiceCandidate* candidate, void* data) {
  auto* self = static_cast<IceTransport*>(data);
  auto converted = ToCandidate(candidate);
  if (!converted) return;
  if (self->relayOnly_ && converted->type() != Candidate::Type::Relayed) return;
  if (self->callbacks_.onCandidate) self->callbacks_.onCandidate(std::move(*converted));
}

void IceTransport::OnGatheringDone(NiceAgent*, unsigned, void* data) {
  auto* self = static_cast<IceTransport*>(data);
  if (self->callbacks_.onGatheringDone) self->callbacks_.onGatheringDone();
}

// Maps component states to State and calls onStateChange only on a change. CONNECTED followed by
// READY both map to Connected and produce one call. DISCONNECTED counts only after Connected was
// once reached; before that the state is left as it is. Any other state changes nothing.
void IceTransport::OnStateChanged(NiceAgent*, unsigned, unsigned, unsigned state, void* data) {
  auto* self = static_cast<IceTransport*>(data);
  State next = self->state_;
  switch (state) {
    case NICE_COMPONENT_STATE_CONNECTING:
      next = State::Checking;
      break;
    case NICE_COMPONENT_STATE_CONNECTED:
    case NICE_COMPONENT_STATE_READY:
      next = State::Connected;
      break;
    case NICE_COMPONENT_STATE_FAILED:
      next = State::Failed;
      break;
    case NICE_COMPONENT_STATE_DISCONNECTED:
      if (self->everConnected_) next = State::Disconnected;
      break;
    default:
      break;
  }
  if (next == self->state_) return;
  self->state_ = next;
  if (next == State::Connected) self->everConnected_ = true;
  if (self->callbacks_.onStateChange) self->callbacks_.onStateChange(next);
}

// Both candidates are converted before mutex_ is taken and then stored together, so selectedPair()
// never sees half of an update; a non-UDP candidate is stored as empty. The receive buffer is
// enlarged each time a pair is selected.
void IceTransport::OnSelectedPair(NiceAgent* agent, unsigned stream, unsigned, NiceCandidate* local,
                                  NiceCandidate* remote, void* data) {
  auto* self = static_cast<IceTransport*>(data);
  EnlargeReceiveBuffer(agent, stream);
  auto l = ToCandidate(local);
  auto r = ToCandidate(remote);
  std::lock_guard lock(self->mutex_);
  self->selectedLocal_ = l;
  self->selectedRemote_ = r;
}

// closed_ stops delivery in the gap between close() and the detach that the network thread
// performs later. Exceptions from onData are caught and reported.
void IceTransport::OnReceive(NiceAgent*, unsigned, unsigned, unsigned size, char* buffer,
                             void* data) {
  auto* self = static_cast<IceTransport*>(data);
  if (self->closed_) return;
  if (!self->callbacks_.onData) return;
  try {
    self->callbacks_.onData(reinterpret_cast<const uint8_t*>(buffer), size);
  } catch (...) {
    ReportEscapedException("datagram");  // the datagram is lost, not the process
  }
}

}  // namespace rtc::impl
