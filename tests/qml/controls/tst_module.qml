import QtQuick
import QtTest
import Zorvanesse

// The module's directories: a file in a sub-directory sees the module's types (from
// other directories, and the singleton) through its directory's qmldir, without an
// import; the same file outside the module's tree does not.
TestCase {
    name: "ModuleDirectories"

    function test_subdirectoryFileResolvesModuleTypes() {
        const component = Qt.createComponent("qrc:/qt/qml/Zorvanesse/qml/pages/ModuleTypesProbe.qml")
        verify(component.status === Component.Ready, component.errorString())
        const probe = createTemporaryObject(component, this)
        verify(probe !== null)
        verify(probe.manager !== null && probe.manager !== undefined, "MonitorWindowManager resolved")
        verify(probe.managerIsSingleton)
        verify(probe.manager === MonitorWindowManager, "the module's one singleton instance")
        verify(findChild(probe, "probeIcon") !== null)
        compare(findChild(probe, "probeButton").text, "Probe")
    }

    function test_fileOutsideTheModuleDoesNot() {
        const component = Qt.createComponent("qrc:/zv-probe/ModuleTypesOutside.qml")
        compare(component.status, Component.Error)
        verify(component.errorString().indexOf("VornIcon") >= 0, component.errorString())
    }
}
