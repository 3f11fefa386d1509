// Stands in for wireguard-go's control socket: serves /run/wireguard/IFNAME.sock and answers
// every request, read up to its empty line, with REPLY exactly as given, then closes the
// connection. Mounted over /usr/bin/wireguard-go in a test's private mount namespace, so that
// it passes for our program. Prints "ready" once it listens; SIGTERM removes the socket.
// With --handoff a child takes over the socket and serves it, while the peer credentials still
// name the process that made it; that one prints "ready CHILD-PID" and waits for SIGTERM.
//
// usage: wg_standin IFNAME REPLY [--handoff]

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

volatile std::sig_atomic_t stop = 0;

void onTerm(int) {
    stop = 1;
}

// Reads until the empty line that ends a request, the end of the stream or 2 s of silence.
void readRequest(int fd) {
    char tail[2] = {};
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 2000) != 1)
            return;
        char c;
        if (read(fd, &c, 1) != 1)
            return;
        if (c == '\n' && tail[1] == '\n')
            return;
        tail[0] = tail[1];
        tail[1] = c;
    }
}

} // namespace

int main(int argc, char** argv) {
    const bool handoff = argc == 4 && !std::strcmp(argv[3], "--handoff");
    if (argc != 3 && !handoff) {
        std::fprintf(stderr, "usage: wg_standin IFNAME REPLY [--handoff]\n");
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
    while (!stop) {
        const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        readRequest(fd);
        if (write(fd, argv[2], replyLen) < 0)
            std::perror("wg_standin: write");
        close(fd);
    }
    unlink(sa.sun_path);
    return 0;
}
