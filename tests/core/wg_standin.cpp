// Stands in for wireguard-go's control socket: serves /run/wireguard/IFNAME.sock and answers
// every request, read up to its empty line, with REPLY exactly as given, then closes the
// connection. Mounted over /usr/bin/wireguard-go in a test's private mount namespace, so that
// it passes for our program. Prints "ready" once it listens; SIGTERM removes the socket.
// With --handoff a child takes over the socket and serves it, while the peer credentials still
// name the process that made it; that one prints "ready CHILD-PID" and waits for SIGTERM.
// With --then MODE a connection stays open after its first answer, and the next request on it
// gets, by MODE: "hangup" none, the connection was closed right after the first answer;
// "close" no answer, the connection closed; "silent" no answer until the caller hangs up;
// "garbage" an answer without errno; "oversized" an answer longer than any caller takes;
// "stale" REPLY again, but SIGUSR1 before it makes a complete answer nobody asked for wait on
// the connection. It prints "request C N" for the N-th request on its C-th connection,
// "closed C" once that is closed and "stale" once that answer is sent.
//
// usage: wg_standin IFNAME REPLY [--handoff | --then MODE]

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

volatile std::sig_atomic_t stop = 0;
volatile std::sig_atomic_t staleAsked = 0;

void onTerm(int) {
    stop = 1;
}

void onUsr1(int) {
    staleAsked = 1;
}

bool writeAll(int fd, const char* p, size_t n) {
    while (n > 0) {
        const ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// Reads until the empty line that ends a request (true), the end of the stream or timeoutMs of
// silence. Sends the stale answer when SIGUSR1 asks for it meanwhile: blocked elsewhere, the
// signal comes only while it waits.
bool readRequest(int fd, int timeoutMs) {
    char tail[2] = {};
    sigset_t waiting;
    sigprocmask(SIG_SETMASK, nullptr, &waiting);
    sigdelset(&waiting, SIGUSR1);
    for (;;) {
        if (stop)
            return false;
        if (staleAsked) {
            staleAsked = 0;
            static const char stale[] = "errno=0\n\n";
            writeAll(fd, stale, sizeof stale - 1);
            std::puts("stale");
            std::fflush(stdout);
        }
        pollfd p{fd, POLLIN, 0};
        const timespec ts{timeoutMs / 1000, (timeoutMs % 1000) * 1000000L};
        const int r = ppoll(&p, 1, &ts, &waiting);
        if (r < 0 && errno == EINTR)
            continue;
        if (r != 1)
            return false;
        char c;
        if (read(fd, &c, 1) != 1)
            return false;
        if (c == '\n' && tail[1] == '\n')
            return true;
        tail[0] = tail[1];
        tail[1] = c;
    }
}

void report(const char* what, int connection, int request = 0) {
    if (request)
        std::printf("%s %d %d\n", what, connection, request);
    else
        std::printf("%s %d\n", what, connection);
    std::fflush(stdout);
}

// One connection of --then: the first request gets reply, the second what mode says.
void serveScripted(int fd, int connection, const char* mode, const char* reply) {
    constexpr int kWaitMs = 10000;
    if (!readRequest(fd, kWaitMs))
        return;
    report("request", connection, 1);
    if (!writeAll(fd, reply, std::strlen(reply)) || !std::strcmp(mode, "hangup"))
        return;
    if (!readRequest(fd, kWaitMs))
        return;
    report("request", connection, 2);
    if (!std::strcmp(mode, "garbage")) {
        static const char garbage[] = "garbage\n\n";
        writeAll(fd, garbage, sizeof garbage - 1);
    } else if (!std::strcmp(mode, "oversized")) {
        static char line[4096];
        std::memset(line, 'a', sizeof line);
        line[sizeof line - 1] = '\n';
        for (int i = 0; i < 1024 && writeAll(fd, line, sizeof line); ++i) {
        }
    } else if (!std::strcmp(mode, "stale")) {
        writeAll(fd, reply, std::strlen(reply));
    } else if (std::strcmp(mode, "silent") != 0) {
        return; // "close"
    }
    // Until the caller hangs up.
    while (readRequest(fd, kWaitMs)) {
    }
}

} // namespace

int main(int argc, char** argv) {
    const bool handoff = argc == 4 && !std::strcmp(argv[3], "--handoff");
    const char* then = argc == 5 && !std::strcmp(argv[3], "--then") ? argv[4] : nullptr;
    if (argc != 3 && !handoff && !then) {
        std::fprintf(stderr, "usage: wg_standin IFNAME REPLY [--handoff | --then MODE]\n");
        return 2;
    }
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::snprintf(sa.sun_path, sizeof sa.sun_path, "/run/wireguard/%s.sock", argv[1]);
    const size_t replyLen = std::strlen(argv[2]);

    struct sigaction term {};
    term.sa_handler = onTerm; // no SA_RESTART: accept() returns to see the flag
    sigaction(SIGTERM, &term, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    struct sigaction usr1 {};
    usr1.sa_handler = onUsr1; // no SA_RESTART either: the wait for a request sees the flag
    sigaction(SIGUSR1, &usr1, nullptr);
    sigset_t usr1Set;
    sigemptyset(&usr1Set);
    sigaddset(&usr1Set, SIGUSR1);
    sigprocmask(SIG_BLOCK, &usr1Set, nullptr);

    const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    unlink(sa.sun_path);
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        listen(listener, 16) != 0) {
        std::perror("wg_standin");
        return 1;
    }
    if (handoff) {
        const pid_t child = fork();
        if (child < 0) {
            std::perror("wg_standin: fork");
            return 1;
        }
        if (child > 0) {
            std::printf("ready %d\n", static_cast<int>(child));
            std::fflush(stdout);
            while (!stop)
                pause();
            return 0;
        }
    } else {
        std::puts("ready");
        std::fflush(stdout);
    }
    int connections = 0;
    while (!stop) {
        const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        if (then) {
            serveScripted(fd, ++connections, then, argv[2]);
            close(fd);
            report("closed", connections);
            continue;
        }
        readRequest(fd, 2000);
        if (write(fd, argv[2], replyLen) < 0)
            std::perror("wg_standin: write");
        close(fd);
    }
    unlink(sa.sun_path);
    return 0;
}
