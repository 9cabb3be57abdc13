// The whole program, run as root beside a local user (nobody) who may write
// some of its folders and plants there what would lead it astray: a link
// whose ".." climb a rename redirects, an `uploads` link to another folder,
// a restart script, a configuration turned into a link to root's file, a
// hold on the configuration folder's lock. Nothing outside the program's
// folders is changed, deleted, read out or run; each refusal is said once;
// page saves answer in seconds and a SIGTERM ends the program with status 0
// in seconds.
//
// Root is needed to act as another user; the program runs in a network
// namespace of this process's own with the loopback interface alone, so
// that nothing it tries (the built-in service hosts included) leaves the
// machine. The program is the built one, started as a child process
// (through the emulator, under one).
#include <fcntl.h>
#include <grp.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../run_rig.hpp"
#include "lw/fakes/server.hpp"
#include "lw/test_support/emulator.hpp"
#include "lw/test_support/eventually.hpp"
#include "lw/test_support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using lw::test_support::eventually;

constexpr uid_t kNobody = 65534;
// The page's port: alone in its namespace, the program takes the default.
constexpr std::uint16_t kPagePort = 8089;

// Why the namespace could not be had (empty: it is in place).
std::string g_no_namespace;

void bring_loopback_up() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    g_no_namespace = std::string("socket: ") + std::strerror(errno);
    return;
  }
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  if (::ioctl(fd, SIOCGIFFLAGS, &request) != 0) {
    g_no_namespace = std::string("the loopback interface: ") + std::strerror(errno);
  } else {
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
    if (::ioctl(fd, SIOCSIFFLAGS, &request) != 0)
      g_no_namespace = std::string("the loopback interface up: ") + std::strerror(errno);
  }
  ::close(fd);
}

std::string file_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_text(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

std::size_t count_of(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// What a root-only file of another part of the system is: its bytes, mode
// and owner, to show it was neither changed nor replaced.
struct Untouched {
  fs::path path;
  std::string bytes;
  struct stat st {};

  explicit Untouched(fs::path p, const std::string& text) : path(std::move(p)), bytes(text) {
    write_text(path, bytes);
    ::chmod(path.c_str(), 0600);
    ::stat(path.c_str(), &st);
  }
  void expect_untouched() const {
    struct stat now {};
    ASSERT_EQ(::lstat(path.c_str(), &now), 0) << path;
    EXPECT_TRUE(S_ISREG(now.st_mode)) << path;
    EXPECT_EQ(now.st_ino, st.st_ino) << path << " was replaced";
    EXPECT_EQ(now.st_mode & 07777, 0600u) << path;
    EXPECT_EQ(now.st_uid, 0u) << path;
    EXPECT_EQ(file_text(path), bytes) << path;
  }
};

// A child of the test ends with it, whatever ends the test.
void end_with_parent(pid_t parent) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(3);
}

bool drop_to_nobody() {
  return ::setgroups(0, nullptr) == 0 && ::setresgid(kNobody, kNobody, kNobody) == 0 &&
         ::setresuid(kNobody, kNobody, kNobody) == 0;
}

// The text of the member `name` of a JSON reply; empty when there is none.
std::string member(const std::string& body, std::string_view name) {
  const lw::wire::Value reply = lw::app::test_rig::json_of(body);
  const lw::wire::Value* value = reply.find(name);
  return value != nullptr && value->is_string() ? value->as_string() : std::string();
}

// Does `plant` as user nobody in a child process; true when it succeeded.
// Before the test has threads of its own `plant` may allocate; after, it
// makes system calls only.
bool as_nobody(const std::function<bool()>& plant) {
  const pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) ::_exit(drop_to_nobody() && plant() ? 0 : 1);
  int status = 0;
  return ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A process of user nobody that goes on until the test ends it. Its body
// runs after the fork in a process whose parent may have threads: system
// calls only.
class NobodyProcess {
 public:
  // `body` gets the write end of a pipe to say it is ready (one byte).
  explicit NobodyProcess(const std::function<void(int ready)>& body) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return;
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      end_with_parent(parent);
      ::close(pipe_fds[0]);
      if (!drop_to_nobody()) ::_exit(2);
      body(pipe_fds[1]);
      ::_exit(0);
    }
    ::close(pipe_fds[1]);
    pollfd p{pipe_fds[0], POLLIN, 0};
    char byte = 0;
    ready_ = ::poll(&p, 1, 10'000) == 1 && ::read(pipe_fds[0], &byte, 1) == 1;
    ::close(pipe_fds[0]);
  }
  ~NobodyProcess() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  NobodyProcess(const NobodyProcess&) = delete;
  NobodyProcess& operator=(const NobodyProcess&) = delete;
  bool ready() const { return ready_; }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
};

// The built program, as root, on `config` with its own folder under `home`.
class Program {
 public:
  Program(const fs::path& home, const fs::path& config, const fs::path& output) {
    std::vector<std::string> env{"HOME=" + home.string(), "XDG_CONFIG_HOME=" + home.string(),
                                 "LW_WEB_BIND=127.0.0.1", "NO_COLOR=1", "PATH=/usr/bin:/bin"};
    // The emulator's own settings too: under one, the program is started
    // through it (it does not follow an exec into a program of the target).
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LW_EMULATOR", "QEMU_LD_PREFIX"})
      if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> command = lw::test_support::command_for(LW_CONNECTOR_PROGRAM, {"--config", config.string()});
    std::vector<char*> argv;
    for (std::string& arg : command) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      end_with_parent(parent);
      ::dup2(out, STDOUT_FILENO);
      ::dup2(out, STDERR_FILENO);
      ::execvpe(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(out);
    if (pid_ > 0) pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  }
  ~Program() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    if (pidfd_ >= 0) ::close(pidfd_);
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  bool started() const { return pid_ > 0 && pidfd_ >= 0; }

  // Whether the page answers within `limit`.
  static bool page_up(std::chrono::milliseconds limit) {
    return eventually(
        [] {
          const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
          sockaddr_in at{};
          at.sin_family = AF_INET;
          at.sin_port = htons(kPagePort);
          at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
          const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0;
          ::close(fd);
          return connected;
        },
        limit);
  }

  // SIGTERM, then its exit status once it ended within `limit`; nullopt
  // when it had to be killed.
  std::optional<int> stop(std::chrono::milliseconds limit) {
    ::kill(pid_, SIGTERM);
    pollfd p{pidfd_, POLLIN, 0};
    const bool ended = ::poll(&p, 1, static_cast<int>(limit.count())) == 1;
    if (!ended) ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    reaped_ = true;
    if (!ended || !WIFEXITED(status)) return std::nullopt;
    return WEXITSTATUS(status);
  }

 private:
  pid_t pid_ = -1;
  int pidfd_ = -1;
  bool reaped_ = false;
};

// A request to the page, answered within 10 s or failed with why.
lw::net::HttpResponse page(const std::string& method, const std::string& path, std::string body = {}) {
  return lw::app::test_rig::request(method, kPagePort, path, std::move(body));
}

class ProgramConfinement : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0)
      GTEST_SKIP() << "running as root: the program runs as root beside another user's plants";
    if (!g_no_namespace.empty())
      GTEST_SKIP() << "no network namespace of its own here (the whole program runs on loopback alone): "
                   << g_no_namespace;
    // Every folder above lies where nobody else may write (not the system's
    // temporary folder): what is refused is refused for the plants alone.
    dir_.emplace(fs::current_path());
    ASSERT_EQ(::chmod(dir_->path().c_str(), 0755), 0);
    home_ = dir_->path() / "home";
    fs::create_directories(home_);
    ASSERT_EQ(::chmod(home_.c_str(), 0700), 0);
    output_ = dir_->path() / "program.out";
  }

  // A folder of user nobody that anyone may write.
  fs::path open_folder(const std::string& name) {
    const fs::path folder = dir_->path() / name;
    fs::create_directories(folder);
    EXPECT_EQ(::chown(folder.c_str(), kNobody, kNobody), 0);
    EXPECT_EQ(::chmod(folder.c_str(), 0777), 0);
    return folder;
  }

  // An xSchedule configuration with every service at `services`.
  std::string configuration(const std::string& services, const fs::path& state) const {
    const fs::path media = dir_->path() / "media";
    fs::create_directories(media);
    return "Token = t1\nLogLevel = INFO\n[v2]\nplayer = xschedule\nauthority_url = " + services +
           "\ndisplay_id = d1\nmedia_dir = " + media.string() + "\nshow_dir = " + media.string() +
           "\nstate_dir = " + state.string() + "\nsite_url = " + services + "\nbootstrap_url = " + services +
           "\nsupport_url = " + services + "/support-upload\nfpp_api_url = " + services + "/api\n";
  }

  std::string output() const { return file_text(output_); }

  std::optional<lw::test_support::TempDir> dir_;
  fs::path home_;
  fs::path output_;
};

// A ".." climb that a rename redirects. In a folder anyone may write, the
// configuration is a link that leads, down 47 folders and 47 ".." back up,
// to a file beside it; while the program saves, another user keeps moving a
// folder of that way one level up and back, so that a walk which climbs
// with the kernel's ".." and counts ends one folder above, at root's file.
// Over a minute of saves no link is followed: every save is refused with
// the reason, in seconds, and root's file stays as it was.
TEST_F(ProgramConfinement, TheDotDotRaceOverAMinuteOfSavesChangesNothingOutside) {
  const fs::path open = open_folder("open");
  const Untouched victim(dir_->path() / "plugin.real", "root's own file\n");
  std::string link_text = "x1/x2/x3/x4/x5/x6/m/";
  for (int i = 0; i < 40; ++i) link_text += "y/";
  for (int i = 0; i < 47; ++i) link_text += "../";
  link_text += "plugin.real";
  const fs::path config = open / "plugin.fpp-lumenweft";
  const std::string decoy = configuration(std::string(lw::app::test_rig::kNowhere), open);
  ASSERT_TRUE(as_nobody([&] {
    fs::path way = open / "x1/x2/x3/x4/x5/x6/m";
    for (int i = 0; i < 40; ++i) way /= "y";
    std::error_code ec;
    fs::create_directories(way, ec);
    write_text(open / "plugin.real", decoy);
    return !ec && ::symlink(link_text.c_str(), config.c_str()) == 0;
  }));
  const std::string deep = (open / "x1/x2/x3/x4/x5/x6/m").string();
  const std::string up = (open / "x1/x2/x3/x4/x5/m").string();
  NobodyProcess racer([&deep, &up](int ready) {
    (void)::write(ready, "r", 1);
    for (;;) {
      (void)::rename(deep.c_str(), up.c_str());
      (void)::rename(up.c_str(), deep.c_str());
    }
  });
  ASSERT_TRUE(racer.ready());
  Program program(home_, config, output_);
  ASSERT_TRUE(program.started());
  ASSERT_TRUE(Program::page_up(30s)) << output();

  const std::string refusal = config.string() +
                              " was not changed: a symbolic link in a folder that other users may change is where the "
                              "file should be; left alone; put the settings file itself there, then save again";
  const auto began = std::chrono::steady_clock::now();
  int saves = 0;
  auto slowest = std::chrono::steady_clock::duration::zero();
  while (std::chrono::steady_clock::now() - began < 60s) {
    const auto asked = std::chrono::steady_clock::now();
    const auto answer = page("POST", "/api/log-level", saves % 2 == 0 ? R"({"logLevel":"DEBUG"})" : R"({"logLevel":"INFO"})");
    slowest = std::max(slowest, std::chrono::steady_clock::now() - asked);
    ++saves;
    ASSERT_EQ(answer.status, 409u) << answer.body;
    EXPECT_EQ(member(answer.body, "message"), refusal);
  }
  EXPECT_EQ(program.stop(20s), 0) << output();
  victim.expect_untouched();
  EXPECT_EQ(file_text(open / "plugin.real"), decoy);
  // Said once, when the program read its configuration at the start; the
  // refused saves are answered, not logged.
  EXPECT_EQ(count_of(output(), "a symbolic link in a folder that other users may change"), 1u) << output();
  EXPECT_TRUE(fs::is_symlink(config));
  EXPECT_LT(slowest, 5s);
  std::cout << saves << " saves in 60 s, slowest answered in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count() << " ms\n";
}

// A link named `uploads` in a state folder anyone may write, to another
// folder: the start's pruning of old records refuses it in one line and
// deletes nothing there.
TEST_F(ProgramConfinement, AnUploadsLinkToAnotherFolderDeletesNothingThere) {
  const fs::path state = open_folder("state");
  const fs::path elsewhere = dir_->path() / "elsewhere";
  fs::create_directories(elsewhere / "folder");
  std::vector<Untouched> files;
  for (const char* name : {"a.json", "b", "c.txt"}) files.emplace_back(elsewhere / name, std::string("kept ") + name);
  ASSERT_TRUE(as_nobody([&] { return ::symlink(elsewhere.c_str(), (state / "uploads").c_str()) == 0; }));
  const fs::path config = home_ / "plugin.fpp-lumenweft";
  write_text(config, configuration(std::string(lw::app::test_rig::kNowhere), state));
  Program program(home_, config, output_);
  ASSERT_TRUE(program.started());
  ASSERT_TRUE(Program::page_up(30s)) << output();
  ASSERT_TRUE(eventually([&] { return count_of(output(), "upload records not pruned") == 1; }, 20s)) << output();
  EXPECT_EQ(program.stop(20s), 0) << output();
  for (const Untouched& f : files) f.expect_untouched();
  EXPECT_TRUE(fs::is_directory(elsewhere / "folder"));
  EXPECT_EQ(std::distance(fs::directory_iterator(elsewhere), fs::directory_iterator()), 4);
  EXPECT_TRUE(fs::is_symlink(state / "uploads"));
  const std::string out = output();
  EXPECT_EQ(count_of(out, "upload records not pruned"), 1u) << out;
  EXPECT_NE(out.find("a symbolic link in a folder that other users may change is where the folder should be"),
            std::string::npos)
      << out;
}

// A restart script another user planted where the program keeps its
// stand-in for the plugin: a rollback request runs nothing and says why.
TEST_F(ProgramConfinement, APlantedRestartScriptIsNotRunOnARollbackRequest) {
  const fs::path state = open_folder("state");
  const fs::path ran = dir_->path() / "ran-as-root";
  const std::string script = "#!/bin/sh\nid > '" + ran.string() + "'\n";
  ASSERT_TRUE(as_nobody([&] {
    std::error_code ec;
    fs::create_directories(state / "no-fpp-plugin", ec);
    write_text(state / "no-fpp-plugin" / "restart_lumenweft.sh", script);
    return !ec && ::chmod((state / "no-fpp-plugin" / "restart_lumenweft.sh").c_str(), 0755) == 0;
  }));
  const fs::path config = home_ / "plugin.fpp-lumenweft";
  write_text(config, configuration(std::string(lw::app::test_rig::kNowhere), state));
  const std::string config_before = file_text(config);
  Program program(home_, config, output_);
  ASSERT_TRUE(program.started());
  ASSERT_TRUE(Program::page_up(30s)) << output();
  const auto answer = page("POST", "/api/rollback", "{}");
  EXPECT_EQ(answer.status, 403u) << answer.body;
  EXPECT_EQ(member(answer.body, "error"), "unsafe_to_run");
  const std::string message = member(answer.body, "message");
  EXPECT_NE(message.find(" belongs to user 65534, not to this user (0) or root"), std::string::npos) << message;
  EXPECT_EQ(program.stop(20s), 0) << output();
  EXPECT_FALSE(fs::exists(ran)) << file_text(ran);
  EXPECT_EQ(file_text(config), config_before) << "V2 stays";
  EXPECT_EQ(count_of(output(), "rollback refused: another user could change what it would run"), 1u) << output();
}

// The configuration lies in a folder anyone may write, as FPP's does; once
// the program runs, another user makes it a link to root's file. A support
// upload sends nothing of that file, and says why.
TEST_F(ProgramConfinement, ALinkedConfigurationIsNotSentWithASupportUpload) {
  const fs::path open = open_folder("config");
  const Untouched victim(dir_->path() / "secret", "Token = root's secret\n");
  const fs::path config = open / "plugin.fpp-lumenweft";
  const fs::path aside = open / "aside";
  lw::fakes::Server support;
  support.script("POST", "/support-upload", {.status = 204});
  const std::string text = configuration("http://127.0.0.1:" + std::to_string(support.port()), home_ / "state");
  // The file of another user, as FPP's settings page leaves it.
  write_text(config, text);
  ASSERT_EQ(::chown(config.c_str(), kNobody, kNobody), 0);
  Program program(home_, config, output_);
  ASSERT_TRUE(program.started());
  ASSERT_TRUE(Program::page_up(30s)) << output();
  // Swapped in one rename, as another user would.
  const std::string victim_path = victim.path.string(), aside_path = aside.string(), config_path = config.string();
  ASSERT_TRUE(as_nobody([&] {
    return ::symlink(victim_path.c_str(), aside_path.c_str()) == 0 && ::rename(aside_path.c_str(), config_path.c_str()) == 0;
  }));
  const auto answer = page("POST", "/api/upload-support", R"({"email":"a@b.c","message":"help"})");
  EXPECT_EQ(answer.status, 500u) << answer.body;
  EXPECT_NE(answer.body.find("a symbolic link in a folder that other users may change is where the file should be"),
            std::string::npos)
      << answer.body;
  EXPECT_EQ(answer.body.find("root's secret"), std::string::npos);
  // The reload that saw the file change said it once.
  ASSERT_TRUE(eventually([&] { return count_of(output(), "a symbolic link in a folder that other users may change") == 1; }, 20s))
      << output();
  EXPECT_EQ(program.stop(20s), 0) << output();
  EXPECT_EQ(count_of(output(), "a symbolic link in a folder that other users may change"), 1u) << output();
  for (const lw::fakes::Request& sent : support.requests()) EXPECT_NE(sent.path, "/support-upload") << "nothing was sent";
  victim.expect_untouched();
  EXPECT_EQ(output().find("root's secret"), std::string::npos);
}

// Another user holds the lock on the configuration's folder and never lets
// go: six saves from the page answer in seconds with words the page shows,
// and a SIGTERM during a save ends the program with status 0 in seconds.
TEST_F(ProgramConfinement, AnotherUsersLockBlocksNoSaveAndNoStop) {
  const fs::path open = open_folder("config");
  const fs::path config = open / "plugin.fpp-lumenweft";
  const std::string text = configuration(std::string(lw::app::test_rig::kNowhere), home_ / "state");
  // The file of another user, as FPP's settings page leaves it.
  write_text(config, text);
  ASSERT_EQ(::chown(config.c_str(), kNobody, kNobody), 0);
  const std::string folder = open.string();
  NobodyProcess holder([&folder](int ready) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
    (void)::write(ready, "r", 1);
    for (;;) ::pause();
  });
  ASSERT_TRUE(holder.ready());
  Program program(home_, config, output_);
  ASSERT_TRUE(program.started());
  ASSERT_TRUE(Program::page_up(30s)) << output();

  const std::string refused = config.string() + " was not changed: another program is changing the settings file; try again";
  const auto began = std::chrono::steady_clock::now();
  std::vector<lw::net::HttpResponse> answers(6);
  {
    std::vector<std::thread> savers;
    for (std::size_t i = 0; i < answers.size(); ++i)
      savers.emplace_back([&answers, i] { answers[i] = page("POST", "/api/log-level", R"({"logLevel":"DEBUG"})"); });
    for (std::thread& t : savers) t.join();
  }
  const auto took = std::chrono::steady_clock::now() - began;
  for (const auto& answer : answers) {
    EXPECT_EQ(answer.status, 503u) << answer.body;
    EXPECT_EQ(member(answer.body, "message"), refused);
  }
  EXPECT_LT(took, 10s);
  // A save under way when the stop comes.
  std::thread last([] { (void)page("POST", "/api/log-level", R"({"logLevel":"WARN"})"); });
  std::this_thread::sleep_for(200ms);
  const auto stopping = std::chrono::steady_clock::now();
  EXPECT_EQ(program.stop(20s), 0) << output();
  const auto stop_took = std::chrono::steady_clock::now() - stopping;
  last.join();
  EXPECT_LT(stop_took, 10s);
  EXPECT_EQ(file_text(config), text);
  struct stat st {};
  ASSERT_EQ(::stat(config.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kNobody);
  std::cout << "six saves answered in " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
            << " ms; the stop took " << std::chrono::duration_cast<std::chrono::milliseconds>(stop_took).count()
            << " ms\n";
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread: the namespace is the process's own only while it has
  // one thread.
  if (::geteuid() == 0) {
    if (::unshare(CLONE_NEWNET) != 0) {
      g_no_namespace = std::string("unshare: ") + std::strerror(errno);
    } else {
      bring_loopback_up();
    }
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
