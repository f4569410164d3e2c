/*
 * Runs programs and forked bodies as child processes for tests and collects their output and exit
 * codes. RunProgram, RunTool and RunToolSignalled end in Run, which spawns the program, reads its
 * standard output to the end and then waits for it. RunForked and ForkedChild fork without exec,
 * so the body runs on a copy of the test's memory. ForkedChild adds a socket on which the child
 * reports that its body has run and then waits for leave to exit. Children are reaped through
 * ExitCode.
 */
#include "testing/child_process.h"

#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <csignal>
#include <fstream>
#include <iterator>

#include "testing/temp_dir.h"

extern char** environ;

namespace sorv::testing {

namespace {

// The exit code of a waited-for child, -1 when it did not exit normally.
int ExitCode(pid_t pid) {
  // An interrupted wait is repeated; another failure, such as a child reaped elsewhere, gives -1.
  // So does a child ended by a signal.
  int status = 0;
  while (waitpid(pid, &status, 0) != pid) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

// read_symlink throws if the link cannot be read. The result follows the running executable, not
// the working folder.
std::string BinFolder() { return std::filesystem::read_symlink("/proc/self/exe").parent_path().string(); }

namespace {

// RunProgram; with signal not 0, the signal goes to the program once its
// standard output contains `after` (once).
ChildResult Run(const std::string& path, const std::vector<std::string>& arguments, const std::string& folder,
                const std::string& after, int signal) {
  ChildResult result;
  // Standard output through a pipe read here, standard error into a file:
  // two pipes read one after the other could block a child that fills the
  // second.
  TempDir errDir;
  const std::string errFile = errDir.File("stderr");
  std::vector<char*> argv;
  // These pointers borrow from path and arguments, which must stay unchanged until posix_spawn
  // returns. The null pointer ends the list.
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  int pipeFds[2];
  // Close-on-exec keeps both original descriptors out of the program; the copy made by dup2 loses
  // that flag and stays open.
  if (pipe2(pipeFds, O_CLOEXEC) != 0) return result;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // The actions run in the child before the exec, so a relative program path is looked up from
  // this folder.
  if (!folder.empty()) posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's write end must go before the loop, or read would never report end of file.
  close(pipeFds[1]);
  if (spawned == 0) {
    char buffer[4096];
    ssize_t n;
    while ((n = read(pipeFds[0], buffer, sizeof buffer)) != 0) {
      if (n > 0) {
        result.out.append(buffer, static_cast<size_t>(n));
        // The search covers the output so far, so `after` may arrive split over two reads. Zeroing
        // signal makes it go out once.
        if (signal != 0 && result.out.find(after) != std::string::npos) {
          kill(pid, signal);
          signal = 0;
        }
      } else if (errno != EINTR) {
        break;
      }
    }
    // Waiting comes after end of file, since a child blocked on a full pipe would never exit.
    result.exitCode = ExitCode(pid);
  }
  close(pipeFds[0]);
  std::ifstream err(errFile, std::ios::binary);
  result.err.assign(std::istreambuf_iterator<char>(err), std::istreambuf_iterator<char>());
  return result;
}

}  // namespace

ChildResult RunProgram(const std::string& path, const std::vector<std::string>& arguments,
                       const std::string& folder) {
  return Run(path, arguments, folder, std::string(), 0);
}

ChildResult RunTool(const std::string& program, const std::vector<std::string>& arguments,
                    const std::string& folder) {
  return RunProgram(BinFolder() + "/" + program, arguments, folder);
}

ChildResult RunToolSignalled(const std::string& program, const std::vector<std::string>& arguments,
                             const std::string& after, int signal) {
  return Run(BinFolder() + "/" + program, arguments, std::string(), after, signal);
}

int RunForked(const std::function<int()>& body) {
  const pid_t pid = fork();
  if (pid < 0) return -1;
  // _exit skips the exit handlers and buffered output inherited from the test. The parent sees the
  // low 8 bits of the result: 256 reads as 0.
  if (pid == 0) _exit(body());
  return ExitCode(pid);
}

// The limit is the current size plus headroom: 1000 pages of 4096 bytes and 1048576 of headroom
// give 5144576. The hard limit drops too, so an unprivileged process cannot raise it again.
bool LimitAddressSpace(size_t headroom) {
  long pages = 0;
  if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(statm, "%ld", &pages) != 1) pages = 0;
    std::fclose(statm);
  }
  if (pages <= 0) return false;
  const rlim_t bytes = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + headroom;
  const rlimit limit{bytes, bytes};
  return setrlimit(RLIMIT_AS, &limit) == 0;
}

ForkedChild::ForkedChild(const std::function<int()>& body) {
  // One socket pair both ways: send with MSG_NOSIGNAL does not raise SIGPIPE
  // in the test when the child is already gone.
  int sockets[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0) return;
  pid_ = fork();
  if (pid_ == 0) {
    // With the other end closed on both sides, the death of one process reaches the other as end
    // of file, and WaitReady returns false instead of hanging.
    close(sockets[0]);
    const int code = body();
    char byte = 1;
    // The ready byte goes out after the body; the child then stays alive until Finish sends its
    // byte. A broken exchange shows as exit code 90 or 91.
    if (send(sockets[1], &byte, 1, MSG_NOSIGNAL) != 1) _exit(90);
    if (recv(sockets[1], &byte, 1, 0) != 1) _exit(91);
    _exit(code);
  }
  close(sockets[1]);
  if (pid_ < 0) {
    close(sockets[0]);
    return;
  }
  channel_ = sockets[0];
}

ForkedChild::~ForkedChild() { Finish(); }

bool ForkedChild::WaitReady() {
  if (channel_ < 0) return false;
  char byte;
  return recv(channel_, &byte, 1, 0) == 1;
}

// Call WaitReady first: if the channel closes while the body still runs, the child's send fails
// and the code is 90, not the body's. A second call, as from the destructor, finds pid_ at -1 and
// does nothing.
int ForkedChild::Finish() {
  if (pid_ <= 0) return -1;
  const char byte = 1;
  const bool released = send(channel_, &byte, 1, MSG_NOSIGNAL) == 1;
  close(channel_);
  channel_ = -1;
  const int code = ExitCode(pid_);
  pid_ = -1;
  return released ? code : -1;
}

}  // namespace sorv::testing
