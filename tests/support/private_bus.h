#pragma once
// A D-Bus daemon of the test's own (never the machine's buses): it listens on a socket in a
// scratch folder, activates no services, and ends with the object.
//
//     PrivateBus bus;
//     ASSERT_TRUE(bus.Start()) << bus.Output();
//     QDBusConnection c = QDBusConnection::connectToBus(QString::fromStdString(bus.Address()), "name");

#include <string>

#include "support/temp_folder.h"

namespace testsupport {

class PrivateBus {
public:
    PrivateBus() = default;
    ~PrivateBus();
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    static std::string Binary();   // empty when dbus-daemon is not installed (package dbus-daemon)

    bool Start();
    const std::string& Address() const { return m_address; }
    const std::string& Output() const { return m_output; }

private:
    TempFolder m_folder;
    int m_pid = 0;
    std::string m_address;
    std::string m_output;
};

}  // namespace testsupport
