// The launcher on a real terminal, as users start it: from an interactive shell that
// decides by how a job ended whether to go on, and in sessions that end by a hang-up.
// A pseudo-terminal stands in for the terminal; its master side is the user's keyboard
// and screen.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "harness.h"

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void fail_errno(const std::string& what) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

// Waits until pid has ended, at most until limit passes; false when it still runs.
// pid must be a child of this process (or become one, as an orphan of a subreaper).
bool collect(pid_t pid, int& status, std::chrono::milliseconds limit) {
    auto deadline = Clock::now() + limit;
    while (waitpid(pid, &status, WNOHANG) != pid) {
        if (Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// A new session whose controlling terminal is the slave side of a pseudo-terminal, with
// the program as its leader, and the master side in the test's hands.
class Terminal {
  public:
    // Starts argv (argv[0] is the program's path) with exactly env; the descriptors in
    // keep stay open in it.
    Terminal(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
             const std::vector<int>& keep) {
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
            fail_errno("posix_openpt");
        }
        std::string slave = ptsname(master_);
        std::vector<std::string> texts;
        for (const auto& [name, value] : env) {
            texts.push_back(name + "=" + value);
        }
        std::vector<char*> envp;
        for (auto& text : texts) {
            envp.push_back(text.data());
        }
        envp.push_back(nullptr);
        std::vector<std::string> args = argv;
        std::vector<char*> argp;
        for (auto& arg : args) {
            argp.push_back(arg.data());
        }
        argp.push_back(nullptr);

        leader_ = fork();
        if (leader_ < 0) {
            fail_errno("fork");
        }
        if (leader_ == 0) {
            // Only async-signal-safe calls until the exec.
            setsid();
            int tty = open(slave.c_str(), O_RDWR);
            if (tty < 0 || ioctl(tty, TIOCSCTTY, 0) != 0 || dup2(tty, 0) < 0 || dup2(tty, 1) < 0 ||
                dup2(tty, 2) < 0) {
                _exit(127);
            }
            for (int fd : keep) {
                fcntl(fd, F_SETFD, 0);
            }
            for (int sig = 1; sig < NSIG; ++sig) {
                signal(sig, SIG_DFL);
            }
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            execve(argp[0], argp.data(), envp.data());
            _exit(127);
        }
    }

    ~Terminal() {
        if (leader_ > 0 && !collected_) {
            kill(-leader_, SIGKILL);
            waitpid(leader_, nullptr, 0);
        }
        if (master_ >= 0) {
            close(master_);
        }
    }
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;

    pid_t leader() const {
        return leader_;
    }

    // Types text on the keyboard.
    void type(std::string_view text) {
        if (write(master_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
            fail_errno("write to the terminal");
        }
    }

    // Reads the screen until pattern matches what it shows; returns the match, or
    // throws when limit passes first.
    std::smatch wait_for_screen(const std::regex& pattern, std::chrono::milliseconds limit = 30s) {
        auto deadline = Clock::now() + limit;
        for (;;) {
            std::smatch match;
            if (std::regex_search(screen_, match, pattern)) {
                return match;
            }
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) {
                throw std::runtime_error("the terminal never showed what was awaited; it shows: " +
                                         screen_);
            }
            struct pollfd fd = {master_, POLLIN, 0};
            if (poll(&fd, 1, static_cast<int>(left.count())) > 0) {
                char buffer[4096];
                ssize_t count = read(master_, buffer, sizeof buffer);
                if (count > 0) {
                    screen_.append(buffer, static_cast<size_t>(count));
                }
            }
        }
    }

    // Closes the master side: the terminal hangs up.
    void hang_up() {
        close(master_);
        master_ = -1;
    }

    // Waits for the leader's end within limit; throws when it still runs then.
    int wait_leader(std::chrono::milliseconds limit) {
        int status = 0;
        if (!collect(leader_, status, limit)) {
            throw std::runtime_error("the session leader still runs");
        }
        collected_ = true;
        return status;
    }

  private:
    int master_ = -1;
    pid_t leader_ = -1;
    bool collected_ = false;
    std::string screen_;
};

class TerminalTest : public LauncherTest {
  protected:
    TerminalTest() {
        if (pipe2(ready_, O_CLOEXEC) != 0) {
            fail_errno("pipe2");
        }
    }
    ~TerminalTest() override {
        close(ready_[0]);
        close(ready_[1]);
    }

    // The environment of a session: the launchers' TMPDIR, the probe's ready pipe and
    // its report and log, and what a shell needs.
    std::map<std::string, std::string>
    session_env(const std::map<std::string, std::string>& probe) {
        std::map<std::string, std::string> env = {
            {"TMPDIR", tmpdir()},
            {"PATH", "/usr/bin:/bin"},
            {"TERM", "dumb"},
            {"HOME", work("")},
            {"HISTFILE", "/dev/null"},
            {"PS1", "$ "},
            {"PROBE_READY_FD", std::to_string(ready_[1])},
            {"PROBE_REPORT", work("report")},
        };
        env.insert(probe.begin(), probe.end());
        return env;
    }

    // Waits for the probe's ready on the pipe and returns its report.
    ProbeReport wait_ready() {
        struct pollfd fd = {ready_[0], POLLIN, 0};
        if (poll(&fd, 1, 30000) != 1) {
            throw std::runtime_error("the probe did not say ready");
        }
        char text[6];
        if (read(ready_[0], text, sizeof text) != 6 || std::memcmp(text, "ready\n", 6) != 0) {
            throw std::runtime_error("no ready on the pipe");
        }
        return read_report(work("report"));
    }

    // The probe's log lines; none when it wrote no log.
    std::vector<std::string> probe_log() const {
        std::vector<std::string> lines;
        if (path_exists(work("log"))) {
            std::istringstream text(read_file(work("log")));
            for (std::string line; std::getline(text, line);) {
                lines.push_back(line);
            }
        }
        return lines;
    }

    int ready_write_end() const {
        return ready_[1];
    }

  private:
    int ready_[2];
};

// Ctrl-C while a packed tool runs in an interactive shell: the shell must see the tool
// end as it would see the application end, so a list after it and a loop around it stop,
// while an application that exits with a code of its own on the key has that code seen.
TEST_F(TerminalTest, InterruptKeyInAnInteractiveShellStopsAListAndALoop) {
    if (access("/bin/bash", X_OK) != 0) {
        GTEST_SKIP() << "no /bin/bash for an interactive shell";
    }
    std::string launcher = build_probe_launcher();
    struct Case {
        const char* name;
        std::map<std::string, std::string> probe;
        std::string line; // <L> stands for the launcher, <W> for the work directory
        int status;
        const char* not_made; // a file that the line makes only when it goes on; or null
        std::vector<std::string> log;
    };
    const Case cases[] = {
        {"a list", {}, "'<L>' && touch '<W>/after'", 128 + SIGINT, "after", {}},
        // The probe logs the key and goes on, so the launcher kills it after the grace:
        // it got the key once, from the terminal, not a second time from the launcher.
        {"a loop",
         {{"PROBE_LOG", work("log")}},
         "for i in 1 2 3; do '<L>'; echo $i >> '<W>/loop'; done",
         128 + SIGINT,
         "loop",
         {"signal INT"}},
        {"an application that exits with 9 on the key",
         {{"PROBE_LOG", work("log")}, {"PROBE_EXIT_ON", "INT:9"}},
         "'<L>'",
         9,
         nullptr,
         {"exit 9"}},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string cwd = work("cwd" + std::to_string(++index));
        std::filesystem::create_directory(cwd);
        if (path_exists(work("log"))) {
            unlink(work("log").c_str());
        }
        std::map<std::string, std::string> probe = c.probe;
        probe["PROBE_SLEEP_MS"] = "60000";
        Terminal terminal({"/bin/bash", "--norc", "--noprofile", "-i"}, session_env(probe),
                          {ready_write_end()});
        std::string line = std::regex_replace(c.line, std::regex("<L>"), launcher);
        line = std::regex_replace(line, std::regex("<W>"), cwd);
        terminal.wait_for_screen(std::regex("\\$ $"));
        terminal.type(line + "\n");
        ProbeReport child = wait_ready();
        terminal.type("\x03");
        terminal.type("echo status=$?\n");
        std::smatch shown = terminal.wait_for_screen(std::regex("status=([0-9]+)"), 30s);

        EXPECT_EQ(std::stoi(shown[1]), c.status);
        if (c.not_made != nullptr) {
            EXPECT_FALSE(path_exists(cwd + "/" + c.not_made)) << "the shell went on";
        }
        EXPECT_EQ(probe_log(), c.log);
        EXPECT_TRUE(wait_until_gone(child.pid, 5s));
        EXPECT_TRUE(wait_until_gone(child.ppid, 5s));
        EXPECT_EQ(tmpdir_leftovers(), std::vector<std::string>{});
        terminal.type("exit\n");
        terminal.wait_leader(30s);
    }
}

// The usual end of a session: the terminal or the ssh connection goes away. However the
// hang-up reaches the launcher, the run ends and its directory goes. Orphaned by the
// session's end, the launcher is collected here, as this process is made the subreaper.
TEST_F(TerminalTest, HangUpEndsTheRunAndRemovesTheUnpackDirectory) {
    if (access("/bin/bash", X_OK) != 0) {
        GTEST_SKIP() << "no /bin/bash for an interactive shell";
    }
    std::string launcher = build_probe_launcher();
    enum class Session { launcher_leads, leader_exits, interactive_shell };
    struct Case {
        const char* name;
        Session session;
        bool probe_logs; // the probe logs HUP and goes on; else SIGHUP ends it
        std::vector<std::string> log;
        // The launcher may also exit with 128 + SIGHUP: the application died of it
        // before the launcher had a termination request.
        bool or_exit_code;
    };
    const Case cases[] = {
        // The kernel tells only the session leader, so the launcher passes it on.
        {"the launcher leads the session and the terminal hangs up",
         Session::launcher_leads,
         true,
         {"signal HUP"},
         false},
        // The kernel tells the whole foreground group, the probe included: no second copy.
        {"the session leader goes while the launcher runs in its group",
         Session::leader_exits,
         true,
         {"signal HUP"},
         false},
        // The shell hangs up its jobs with a SIGHUP of its own, which the launcher passes
        // on as a program's SIGHUP; as the shell goes, the kernel hangs up its job too.
        // The application dies of SIGHUP, and the run ends as it did.
        {"an interactive shell hangs up its job", Session::interactive_shell, false, {}, true},
    };
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    struct NoSubreaper {
        ~NoSubreaper() {
            prctl(PR_SET_CHILD_SUBREAPER, 0);
        }
    } no_subreaper;
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string tag = std::to_string(++index);
        if (path_exists(work("log"))) {
            unlink(work("log").c_str());
        }
        std::map<std::string, std::string> probe = {{"PROBE_SLEEP_MS", "60000"}};
        if (c.probe_logs) {
            probe["PROBE_LOG"] = work("log");
        }
        std::vector<std::string> argv = {launcher};
        if (c.session == Session::leader_exits) {
            argv = {"/bin/sh", "-c", "\"$0\"; true", launcher};
        } else if (c.session == Session::interactive_shell) {
            argv = {"/bin/bash", "--norc", "--noprofile", "-i"};
        }
        Terminal terminal(argv, session_env(probe), {ready_write_end()});
        if (c.session == Session::interactive_shell) {
            terminal.wait_for_screen(std::regex("\\$ $"));
            terminal.type("'" + launcher + "'\n");
        }
        ProbeReport child = wait_ready();
        pid_t launcher_pid = child.ppid;
        if (c.session == Session::leader_exits) {
            ASSERT_EQ(kill(terminal.leader(), SIGKILL), 0);
        } else {
            terminal.hang_up();
        }
        int status = 0;
        if (launcher_pid == terminal.leader()) {
            status = terminal.wait_leader(20s);
        } else {
            ASSERT_TRUE(collect(launcher_pid, status, 20s)) << "the launcher still runs";
            terminal.wait_leader(20s);
        }

        bool by_hangup = WIFSIGNALED(status) && WTERMSIG(status) == SIGHUP;
        bool with_its_code = WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGHUP;
        EXPECT_TRUE(by_hangup || (c.or_exit_code && with_its_code)) << "wait status " << status;
        EXPECT_EQ(probe_log(), c.log);
        EXPECT_TRUE(wait_until_gone(child.pid, 5s));
        EXPECT_EQ(tmpdir_leftovers(), std::vector<std::string>{});
    }
}

} // namespace
} // namespace e2e
