// A pair of network namespaces made for one test, joined by a veth pair, so that
// discovery broadcasts and traffic to non-loopback addresses never leave the test:
//
//   client namespace  <name>-c   veth <clientIf()>  10.77.0.1/24, default route on it
//   server namespace  <name>-s   veth (peer)        10.77.0.2/24, more on addServerAddress()
//
// Simulated servers run in the server namespace (SimOptions::netns = serverNs()); code
// under test runs in the client namespace, on a thread of its own (runInClient) or as a
// program (`ip netns exec <clientNs()> ...`). Both namespaces are deleted on destruction.
#pragma once

#include <functional>
#include <string>

class NetnsPair {
public:
    NetnsPair();
    ~NetnsPair();
    NetnsPair(const NetnsPair &) = delete;
    NetnsPair &operator=(const NetnsPair &) = delete;

    // False when the namespaces could not be made (not root, no `ip`); see error().
    bool ok() const { return ok_; }
    const std::string &error() const { return error_; }

    const std::string &clientNs() const { return client_ns_; }
    const std::string &serverNs() const { return server_ns_; }
    const std::string &clientIf() const { return client_if_; }
    std::string clientAddr() const { return "10.77.0.1"; }
    std::string serverAddr() const { return "10.77.0.2"; }
    // Adds one more address (10.77.0.3, .4, ...) on the server side and returns it.
    std::string addServerAddress();

    // Runs fn on a new thread that has joined the client namespace, and waits for it.
    // Returns false (fn not run) when the thread could not join the namespace.
    bool runInClient(const std::function<void()> &fn);

private:
    bool ip(const std::string &args);

    std::string client_ns_, server_ns_, client_if_, server_if_, error_;
    int next_host_ = 3;
    bool ok_ = false;
};
