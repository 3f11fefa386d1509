#pragma once

#include "core/route.h"

#include <QByteArray>
#include <QJsonDocument>
#include <QString>
#include <QStringList>

#include <memory>

class QProcess;

// Shared helpers of the tests: running commands with bounded waits and building the small
// network namespaces the root tests talk to.
namespace testsupport {

bool isRoot();

// Dotted text to an address in host order; 0 for text that is not an address.
quint32 ip4(const char* text);
// A route from its text parts; a null gateway means on the link.
qelmor::Route route(const char* dst, const char* gateway, int ifindex, int metric);

// Whether the test runs inside the private namespace of support/in-netns.sh.
bool inPrivateNetns();

struct CommandResult {
    int exitCode = -1; // -1 when it did not start or timed out
    QByteArray out;
    QByteArray err;
    bool ok() const { return exitCode == 0; }
};

// Runs argv[0] with the rest as arguments, waiting at most timeoutMs; a command still running
// then is killed.
CommandResult run(const QStringList& argv, int timeoutMs = 10000, const QByteArray& input = {});

// Like run(), but a failure ends the test through QFAIL-like reporting in the caller: returns
// false and writes the command, its exit code and its stderr to *why.
bool runOk(const QStringList& argv, QString* why, int timeoutMs = 10000);

// `ip -j ARGS...` (inside ns when it is not empty), parsed.
QJsonDocument ipJson(const QStringList& args, const QString& ns = {});

// Full path of a program in the system directories, empty when it is not installed.
QString findSystemProgram(const QString& name);

// A named network namespace made for one test and deleted with this object. Names carry the
// test's pid so that parallel tests never meet.
class Netns {
public:
    explicit Netns(const QString& tag);
    ~Netns();
    Netns(const Netns&) = delete;
    Netns& operator=(const Netns&) = delete;

    bool isValid() const { return m_valid; }
    const QString& name() const { return m_name; }
    // ip netns exec NAME argv...
    CommandResult exec(const QStringList& argv, int timeoutMs = 10000) const;
    bool execOk(const QStringList& argv, QString* why, int timeoutMs = 10000) const;
    // The argv prefix that runs a command inside the namespace.
    QStringList prefix() const;

private:
    QString m_name;
    bool m_valid = false;
};

// Makes a veth pair: `a` stays in nsA (the test's own namespace when empty), `b` goes to nsB.
bool makeVeth(const QString& a, const QString& nsA, const QString& b, const QString& nsB,
              QString* why);

// Runs the calling thread inside a named namespace until destroyed (setns on CLONE_NEWNET).
// Sockets opened meanwhile stay in that namespace.
class EnterNetns {
public:
    explicit EnterNetns(const QString& name);
    ~EnterNetns();
    EnterNetns(const EnterNetns&) = delete;
    EnterNetns& operator=(const EnterNetns&) = delete;
    bool isValid() const { return m_ok; }

private:
    int m_oldFd = -1;
    bool m_ok = false;
};

// Covers an existing file with /dev/null (or with the file cover) inside this process's private
// mount namespace (that of in-netns.sh), so that a test sees the system without it or with a
// stand-in in its place; refused where the mount could reach another namespace. Uncovered when
// destroyed.
class HiddenFile {
public:
    explicit HiddenFile(const QString& path, const QString& cover = QStringLiteral("/dev/null"));
    ~HiddenFile();
    HiddenFile(const HiddenFile&) = delete;
    HiddenFile& operator=(const HiddenFile&) = delete;
    // The file is out of sight: covered now, or it did not exist.
    bool isHidden() const { return m_why.isEmpty(); }
    const QString& why() const { return m_why; }

private:
    QByteArray m_path;
    bool m_mounted = false;
    QString m_why;
};

// A private "system" bus: a dbus-daemon of the test's own, listening in a directory of the
// test's, ended by its pid with this object. Point DBUS_SYSTEM_BUS_ADDRESS at address() before
// the process's first use of the system bus (Qt keeps that connection).
class PrivateBus {
public:
    PrivateBus();
    ~PrivateBus();
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    // False with the reason in *why, which stays empty when dbus-daemon is not installed.
    bool start(const QString& dir, QString* why);
    void stop();
    const QByteArray& address() const { return m_address; }

private:
    std::unique_ptr<QProcess> m_daemon;
    QByteArray m_address;
};

} // namespace testsupport

// Skips the current test function unless it runs as root in its private namespace.
#define QELMOR_REQUIRE_ROOT()                                                                      \
    do {                                                                                           \
        if (!testsupport::isRoot())                                                                \
            QSKIP("needs root for network namespaces");                                            \
        if (!testsupport::inPrivateNetns())                                                        \
            QSKIP("needs the private namespace of in-netns.sh (run it through ctest)");            \
    } while (0)
