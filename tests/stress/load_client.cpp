/*
 * Drives many loopback connections from one thread over a single epoll set, and runs the peer as a
 * child program that is asked and answers in text lines over two pipes. Open comes first: it
 * connects sessions and makes each live once its greeting has come back. Exchange then sends a
 * pattern through the live ones and compares what returns, and WaitForEnds counts those the other
 * side closes. They share one session list, whose index travels as the epoll event's data. A
 * session that turns live leaves the epoll set until a later call adds it again.
 */
#include "stress/load_client.h"

#include "support/loopback.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quorvex::testing {
namespace {

// Seven digits and a newline: id 42 gives "0000042\n". The newline fits only for ids below
// 10,000,000.
constexpr std::size_t kGreetingSize = 8;

std::string Greeting(std::uint32_t id) {
  char text[kGreetingSize + 1];
  std::snprintf(text, sizeof text, "%07u\n", id);
  return std::string(text, kGreetingSize);
}

// Never negative, because poll and epoll_wait take a negative timeout as no limit at all.
int RemainingMs(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

}  // namespace

// Waits up to 10 s for the peer to announce its port. When a pipe, the fork or the start fails,
// port_ is left as it was.
PeerProcess::PeerProcess(const std::string& address, std::chrono::seconds lifetime) {
  int in[2], out[2];
  // Close-on-exec keeps the pipe ends out of other programs started meanwhile; the copies dup2
  // makes in the child do not carry the flag.
  if (::pipe2(in, O_CLOEXEC) != 0) return;
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return;
  }
  // Made before the fork, so the child need not allocate between fork and exec, where a lock held
  // by another thread would stay held.
  std::string seconds = std::to_string(lifetime.count());
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(in[0], STDIN_FILENO);
    ::dup2(out[1], STDOUT_FILENO);
    // The signal mask survives exec, so signals the parent blocks would otherwise stay blocked in
    // the peer.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execl(QUORVEX_STRESS_PEER, QUORVEX_STRESS_PEER, address.c_str(), seconds.c_str(), nullptr);
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  toPeer_ = in[1];
  fromPeer_ = out[0];
  std::string line = ReadLine(std::chrono::seconds(10));
  if (line.rfind("port ", 0) == 0) port_ = static_cast<std::uint16_t>(std::stoi(line.substr(5)));
}

PeerProcess::~PeerProcess() {
  if (toPeer_ >= 0) ::close(toPeer_);
  if (fromPeer_ >= 0) ::close(fromPeer_);
  if (pid_ > 0) {
    // Closing its input ends it; a peer that hangs is killed.
    for (int waited = 0; waited < 2000; waited += 10) {
      // WNOHANG gives 0 while the peer still runs; 200 looks 10 ms apart allow it about 2 s.
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      ::usleep(10000);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

// Returns the next line without its newline, or an empty string on timeout, end of input or error.
// One read may bring more than a line; the rest stays in buffered_ for the next call.
std::string PeerProcess::ReadLine(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (std::size_t end = buffered_.find('\n'); end != std::string::npos) {
      std::string line = buffered_.substr(0, end);
      buffered_.erase(0, end + 1);
      return line;
    }
    pollfd p{fromPeer_, POLLIN, 0};
    if (::poll(&p, 1, RemainingMs(deadline)) != 1) return {};
    char chunk[256];
    ssize_t n = ::read(fromPeer_, chunk, sizeof chunk);
    if (n <= 0) return {};
    buffered_.append(chunk, static_cast<std::size_t>(n));
  }
}

// One request, one reply line: "accepted 12" gives 12, anything else -1.
long PeerProcess::Accepted() {
  if (::write(toPeer_, "stats\n", 6) != 6) return -1;
  std::string line = ReadLine(std::chrono::seconds(10));
  if (line.rfind("accepted ", 0) != 0) return -1;
  return std::stol(line.substr(9));
}

struct LoadClient::Session {
  // The normal path is Connecting, Greeting, Live, then Sending and back to Live for each
  // exchange. Ended is final.
  enum class State { Connecting, Greeting, Live, Sending, Ended };
  int fd = -1;
  std::uint32_t id = 0;
  State state = State::Connecting;
  std::string reply;        ///< greeting bytes received so far
  std::string payload;      ///< what this session sends in Exchange
  std::size_t sent = 0;
  std::size_t received = 0;
  bool matched = true;      ///< every byte received so far equals what was sent
};

LoadClient::LoadClient(std::uint16_t port) : port_(port), epoll_(::epoll_create1(EPOLL_CLOEXEC)) {}

LoadClient::~LoadClient() {
  CloseAll();
  if (epoll_ >= 0) ::close(epoll_);
}

int LoadClient::live() const {
  int count = 0;
  for (const Session& s : sessions_) count += s.state == Session::State::Live;
  return count;
}

// The event carries an index, not a pointer, since the list grows while sessions are registered.
// Set added just when the descriptor is not in the epoll set: adding fails for one already there,
// modifying for one that is not.
void LoadClient::Watch(std::size_t index, std::uint32_t events, bool added) {
  epoll_event event{};
  event.events = events;
  event.data.u64 = index;
  ::epoll_ctl(epoll_, added ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, sessions_[index].fd, &event);
}

// The entry stays in the list, so the indexes of the others hold. With fd at -1, a second call
// closes nothing.
void LoadClient::Drop(std::size_t index) {
  Session& s = sessions_[index];
  if (s.fd >= 0) {
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, s.fd, nullptr);
    ::close(s.fd);
  }
  s.fd = -1;
  s.state = Session::State::Ended;
}

// At most window sessions are connecting or awaiting their greeting at a time; each one that
// finishes or fails makes room for the next.
void LoadClient::Open(int count, int window, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(port_);
  target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int started = 0, waiting = 0;
  epoll_event ready[256];
  while ((started < count || waiting > 0) && std::chrono::steady_clock::now() < deadline) {
    while (started < count && waiting < window) {
      Session s;
      // Equal to the index the session gets, as those that fail here are never stored.
      s.id = static_cast<std::uint32_t>(sessions_.size());
      s.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      ++started;
      if (s.fd < 0 || (::connect(s.fd, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0 &&
                       errno != EINPROGRESS)) {
        if (s.fd >= 0) ::close(s.fd);
        ++failed_;
        continue;
      }
      sessions_.push_back(std::move(s));
      Watch(sessions_.size() - 1, EPOLLOUT, true);
      ++waiting;
    }
    int n = ::epoll_wait(epoll_, ready, 256, std::min(RemainingMs(deadline), 100));
    for (int i = 0; i < n; ++i) {
      std::size_t index = ready[i].data.u64;
      Session& s = sessions_[index];
      if (s.state == Session::State::Connecting) {
        // Writability only says that the connect is over; SO_ERROR says how it went.
        int error = 0;
        socklen_t length = sizeof error;
        ::getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &error, &length);
        if (error != 0 || !SendBytes(s.fd, Greeting(s.id))) {
          Drop(index);
          ++failed_;
          --waiting;
          continue;
        }
        s.state = Session::State::Greeting;
        // Writability is no longer wanted: a connected socket is nearly always writable and would
        // wake the loop constantly.
        Watch(index, EPOLLIN, false);
      } else if (s.state == Session::State::Greeting) {
        char buffer[kGreetingSize];
        // Asks only for what is missing: with 3 bytes in, 5 more.
        ssize_t got = ::recv(s.fd, buffer, kGreetingSize - s.reply.size(), 0);
        if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        // An end before the whole greeting is back counts as refused, apart from failed connects
        // and wrong bytes.
        if (got <= 0) {
          Drop(index);
          ++refused_;
          --waiting;
          continue;
        }
        s.reply.append(buffer, static_cast<std::size_t>(got));
        if (s.reply.size() < kGreetingSize) continue;
        --waiting;
        if (s.reply != Greeting(s.id)) {
          Drop(index);
          ++failed_;
          continue;
        }
        s.state = Session::State::Live;
        // Left unwatched until Exchange or WaitForEnds asks for it.
        ::epoll_ctl(epoll_, EPOLL_CTL_DEL, s.fd, nullptr);
      }
    }
  }
}

// Returns how many sessions got back exactly what they sent. Sending and receiving alternate per
// session, so returning data cannot fill the buffers and stall both directions.
int LoadClient::Exchange(std::size_t bytes, int parallel, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::vector<std::size_t> queue;
  for (std::size_t i = 0; i < sessions_.size(); ++i)
    if (sessions_[i].state == Session::State::Live) queue.push_back(i);
  std::size_t next = 0;
  int active = 0, matched = 0;
  epoll_event ready[256];
  char buffer[65536];
  while ((next < queue.size() || active > 0) && std::chrono::steady_clock::now() < deadline) {
    while (next < queue.size() && active < parallel) {
      Session& s = sessions_[queue[next]];
      // Payloads exist only for active sessions, so memory is bounded by parallel times bytes.
      s.payload = PatternBytes(bytes, s.id + 1);
      s.sent = s.received = 0;
      s.matched = true;
      s.state = Session::State::Sending;
      Watch(queue[next], EPOLLIN | EPOLLOUT, true);
      ++next;
      ++active;
    }
    int n = ::epoll_wait(epoll_, ready, 256, std::min(RemainingMs(deadline), 100));
    for (int i = 0; i < n; ++i) {
      std::size_t index = ready[i].data.u64;
      Session& s = sessions_[index];
      // Sessions that Open left unfinished at its deadline are still registered, and their events
      // arrive here too.
      if (s.state != Session::State::Sending) continue;
      bool broken = false;
      if ((ready[i].events & EPOLLOUT) && s.sent < s.payload.size()) {
        ssize_t put = ::send(s.fd, s.payload.data() + s.sent, s.payload.size() - s.sent, MSG_NOSIGNAL);
        if (put > 0) s.sent += static_cast<std::size_t>(put);
        else if (errno != EAGAIN && errno != EINTR) broken = true;
        if (s.sent == s.payload.size()) Watch(index, EPOLLIN, false);
      }
      if (!broken && (ready[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR))) {
        ssize_t got = ::recv(s.fd, buffer, sizeof buffer, 0);
        if (got > 0) {
          std::size_t count = static_cast<std::size_t>(got);
          // The size test comes first and keeps memcmp inside the payload when too much comes
          // back.
          if (s.received + count > s.payload.size() ||
              std::memcmp(buffer, s.payload.data() + s.received, count) != 0)
            s.matched = false;
          s.received += count;
        } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
          broken = true;
        }
      }
      if (broken) {
        Drop(index);
        ++failed_;
        --active;
      } else if (s.received >= s.payload.size()) {
        matched += s.matched && s.received == s.payload.size();
        s.payload.clear();
        // clear alone would keep the memory.
        s.payload.shrink_to_fit();
        s.state = Session::State::Live;
        ::epoll_ctl(epoll_, EPOLL_CTL_DEL, s.fd, nullptr);
        --active;
      }
    }
  }
  return matched;
}

// Counts live sessions that end or fail within the timeout; data arriving before that is read and
// thrown away.
int LoadClient::WaitForEnds(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int waiting = 0, ended = 0;
  for (std::size_t i = 0; i < sessions_.size(); ++i) {
    if (sessions_[i].state != Session::State::Live) continue;
    Watch(i, EPOLLIN | EPOLLRDHUP, true);
    ++waiting;
  }
  epoll_event ready[256];
  char buffer[4096];
  while (waiting > 0 && std::chrono::steady_clock::now() < deadline) {
    int n = ::epoll_wait(epoll_, ready, 256, std::min(RemainingMs(deadline), 100));
    for (int i = 0; i < n; ++i) {
      std::size_t index = ready[i].data.u64;
      ssize_t got = ::recv(sessions_[index].fd, buffer, sizeof buffer, 0);
      if (got > 0 || (got < 0 && (errno == EAGAIN || errno == EINTR))) continue;
      Drop(index);
      ++ended;
      --waiting;
    }
  }
  return ended;
}

void LoadClient::CloseAll() {
  for (std::size_t i = 0; i < sessions_.size(); ++i) Drop(i);
}

}  // namespace quorvex::testing
