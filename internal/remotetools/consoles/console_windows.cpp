// The Windows consoles. Each shell starts suspended and joins a job object
// that kills its whole process tree when the console closes, before it runs
// a single instruction, so nothing it starts can slip out of the job.
//
// Threads and locks. conPTY: a watcher thread waits for the shell and then
// closes the pseudo console, which ends the output; a closer thread, started
// by Close, releases the handles once the shell has ended. pipeConsole: a
// reader thread moves the pipe's output into the queue, a waiter thread
// waits for the shell. Each mutex guards one handle or the queue and is never
// held with another; Close ends the shell before it takes the input's lock.
// Where the job will not end, Close ends what it can and the output ends
// anyway: the closer closes the pseudo console without waiting for the shell,
// and the plain console's transfers on its pipes give up when Close sets
// abandon_, before it takes the input's lock.
#include "internal/remotetools/consoles/console_windows.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/select.h"
#include "internal/base/system_message_windows.h"
#include "internal/base/thread.h"
#include "internal/remotetools/protocol/errors.h"
#include "internal/win/owned_windows.h"
#include "internal/win/procedure_windows.h"
#include "internal/win/text_windows.h"

namespace fernlight::remotetools {
namespace {

constexpr DWORD kReadBytes = 16384;

constexpr std::string_view kPlainNotice =
    "This Windows has no pseudo console (it is older than Windows 10 1809 or Server 2019), so this is a plain "
    "console: commands and their output work, but full screen programs, colour and the arrow key history do not.\r\n";
constexpr std::string_view kPlainPowerShell = "PowerShell (plain console). Type a command and press Enter.\r\n";

base::Error sysErr(std::string_view op, DWORD code = GetLastError()) {
  return NewSysError(std::string(op), "", base::SystemMessage(code), code);
}

// Waits for the shell to end and reads its exit code into code.
base::Error waitForShell(HANDLE process, std::uint32_t& code) {
  if (WaitForSingleObject(process, INFINITE) != WAIT_OBJECT_0) return sysErr("wait for the shell");
  DWORD c = 0;
  if (!GetExitCodeProcess(process, &c)) return sysErr("read the shell's exit code");
  code = c;
  return {};
}

// Declared by the SDK only for builds that require Windows 10 1809, which
// this program does not: the calls are looked up at run time.
using HPCON = void*;
using createPC = HRESULT(WINAPI*)(COORD size, HANDLE input, HANDLE output, DWORD flags, HPCON* pc);
using resizePC = HRESULT(WINAPI*)(HPCON pc, COORD size);
using closePC = void(WINAPI*)(HPCON pc);
constexpr DWORD_PTR kPseudoConsoleAttribute = 0x20016;  // PROC_THREAD_ATTRIBUTE_PSEUDOCONSOLE

createPC createPseudoConsole() { return win::SystemProcedure<createPC>(L"kernel32.dll", "CreatePseudoConsole"); }

// SystemDrive and a backslash when it is set, else fallback.
std::wstring workFolder(std::wstring fallback) {
  wchar_t buf[MAX_PATH + 1] = {};
  const DWORD n = GetEnvironmentVariableW(L"SystemDrive", buf, MAX_PATH + 1);
  if (n > 0 && n <= MAX_PATH) return std::wstring(buf, n) + L"\\";
  return fallback;
}

base::Result<std::wstring> systemFolder() {
  wchar_t buf[MAX_PATH + 1] = {};
  const UINT n = GetSystemDirectoryW(buf, MAX_PATH + 1);
  if (n == 0 || n > MAX_PATH) return base::Fail(sysErr("system folder", n == 0 ? GetLastError() : ERROR_MORE_DATA));
  return std::wstring(buf, n);
}

// A job that ends every process in it when it is closed or terminated.
base::Result<win::Handle> killOnCloseJob() {
  win::Handle job(CreateJobObjectW(nullptr, nullptr));
  if (!job) return base::Fail(sysErr("create job object"));
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!SetInformationJobObject(job.Get(), JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
    return base::Fail(sysErr("limit job object"));
  }
  return job;
}

// Puts the suspended process into the job and lets it run; on failure the
// process is ended.
base::Error joinAndResume(const PROCESS_INFORMATION& pi, HANDLE job) {
  if (!AssignProcessToJobObject(job, pi.hProcess)) {
    const base::Error err = sysErr("put the shell into its job");
    TerminateProcess(pi.hProcess, 1);
    return err;
  }
  if (ResumeThread(pi.hThread) == DWORD(-1)) {
    const base::Error err = sysErr("resume the shell");
    TerminateProcess(pi.hProcess, 1);
    return err;
  }
  return {};
}

// The ids of the processes in the job that have not ended.
base::Result<std::vector<DWORD>> jobProcesses(HANDLE job) {
  std::vector<ULONG_PTR> buf(2 + 256);
  for (int tries = 0; tries < 4; ++tries) {
    auto* list = reinterpret_cast<JOBOBJECT_BASIC_PROCESS_ID_LIST*>(buf.data());
    const bool done =
        QueryInformationJobObject(job, JobObjectBasicProcessIdList, list, DWORD(buf.size() * sizeof buf[0]), nullptr);
    if (!done && GetLastError() != ERROR_MORE_DATA) return base::Fail(sysErr("list the console's processes"));
    if (done || list->NumberOfAssignedProcesses <= buf.size() - 2) {
      std::vector<DWORD> ids;
      for (DWORD i = 0; i < list->NumberOfProcessIdsInList; ++i) ids.push_back(DWORD(list->ProcessIdList[i]));
      return ids;
    }
    buf.resize(2 + list->NumberOfAssignedProcesses + 64);
  }
  return base::Fail(sysErr("list the console's processes", ERROR_MORE_DATA));
}

// The process with this id if it is in the job (and so is not another
// process that took the id of one that ended), none if it has gone, or why
// it could not be opened.
base::Result<win::Handle> openInJob(DWORD id, HANDLE job) {
  DWORD code = 0;
  // Wine's IsProcessInJob takes only the full query right, Windows the limited one too.
  for (const DWORD query : {PROCESS_QUERY_INFORMATION, PROCESS_QUERY_LIMITED_INFORMATION}) {
    win::Handle p(OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE | query, FALSE, id));
    BOOL in = FALSE;
    if (p && IsProcessInJob(p.Get(), job, &in)) return in ? std::move(p) : win::Handle();
    code = GetLastError();
  }
  if (code == ERROR_INVALID_PARAMETER) return win::Handle();  // no such process any more
  return base::Fail(sysErr("open a console process", code));
}

// Ends the shell and everything it started. Where the job will not end, the
// shell and then each process the job still lists are ended one by one, for
// a few rounds in case one started another meanwhile, and the failure is
// returned, so that the console lets go of what may still be held open.
base::Error endTree(HANDLE job, HANDLE shell, const jobCalls& calls) {
  const DWORD code = calls.endJob(job);
  if (code == 0) return {};
  std::vector<DWORD> ended;  // ended, but perhaps still listed a while
  if (TerminateProcess(shell, 1)) ended.push_back(GetProcessId(shell));
  std::size_t left = 0;
  for (int round = 0; round < 4; ++round) {
    auto ids = jobProcesses(job);
    if (!ids) return sysErr("end the console's processes (and " + ids.error().Text() + ")", code);
    left = 0;
    bool more = false;
    for (const DWORD id : *ids) {
      if (std::ranges::find(ended, id) != ended.end()) continue;
      auto p = openInJob(id, job);
      if (!p) {
        ++left;
      } else if (*p && calls.endProcess(p->Get()) == 0) {
        ended.push_back(id);
        more = true;
      } else if (*p && WaitForSingleObject(p->Get(), 0) != WAIT_OBJECT_0) {  // not one that ended meanwhile
        ++left;
      }
    }
    if (!more) break;
  }
  std::string op = "end the console's processes";
  if (left > 0) op += " (" + std::to_string(left) + " still running)";
  return sysErr(op, code);
}

// A pipe between a plain console and its shell whose console end is
// overlapped, so that a transfer on it can be given up while something the
// console could not end holds the shell's end open.
base::Error shellPipe(bool toShell, win::Handle& ours, win::Handle& theirs) {
  static std::atomic<unsigned> serial;
  const std::wstring name =
      L"\\\\.\\pipe\\console-" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(serial++);
  const char* op = toShell ? "make the input pipe" : "make the output pipe";
  // The one instance, taken at once: a process that made the name first, or
  // connected first, makes this fail instead of reading or writing the shell's
  // input or output.
  ours.Reset(CreateNamedPipeW(
      name.c_str(),
      (toShell ? PIPE_ACCESS_OUTBOUND : PIPE_ACCESS_INBOUND) | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, toShell ? 0 : kReadBytes,
      toShell ? 0 : kReadBytes, 0, nullptr));
  if (!ours) return sysErr(op);
  const DWORD access = toShell ? GENERIC_READ | FILE_WRITE_ATTRIBUTES : GENERIC_WRITE | FILE_READ_ATTRIBUTES;
  theirs.Reset(CreateFileW(name.c_str(), access, 0, nullptr, OPEN_EXISTING, 0, nullptr));
  if (!theirs) return sysErr(op);
  return {};
}

// Finishes the overlapped transfer whose start returned started, or gives it
// up once abandon is set: 0 and the bytes moved, else the Windows error
// (ERROR_OPERATION_ABORTED when given up).
DWORD finishTransfer(HANDLE file, OVERLAPPED& ov, BOOL started, HANDLE abandon, DWORD& moved) {
  moved = 0;
  if (!started && GetLastError() != ERROR_IO_PENDING) return GetLastError();
  const HANDLE events[] = {abandon, ov.hEvent};
  if (WaitForMultipleObjects(2, events, FALSE, INFINITE) != WAIT_OBJECT_0 + 1) {
    // The transfer must be over before ov and its buffer go.
    CancelIoEx(file, &ov);
    GetOverlappedResult(file, &ov, &moved, TRUE);
    return ERROR_OPERATION_ABORTED;
  }
  return GetOverlappedResult(file, &ov, &moved, FALSE) ? 0 : GetLastError();
}

// A process attribute list, freed with this.
class attributeList {
 public:
  base::Error Init(DWORD count) {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, count, 0, &size);
    buf_.resize(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buf_.data());
    if (!InitializeProcThreadAttributeList(list, count, 0, &size)) return sysErr("make process attributes");
    list_ = list;
    return {};
  }
  ~attributeList() {
    if (list_) DeleteProcThreadAttributeList(list_);
  }
  LPPROC_THREAD_ATTRIBUTE_LIST Get() const { return list_; }

 private:
  std::vector<char> buf_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

// A shell on a pseudo console.
class conPTY final : public Console {
 public:
  conPTY(HPCON hpc, win::Handle process, win::Handle job, win::Handle in, win::Handle out, jobCalls calls)
      : hpc_(hpc),
        process_(std::move(process)),
        job_(std::move(job)),
        in_(std::move(in)),
        out_(std::move(out)),
        calls_(std::move(calls)) {
    watcher_ = base::Thread("console watcher", [this] { watch(); });
  }
  ~conPTY() override {
    base::Ignore(Close(), "a close that failed told its caller already");
    closer_.Join();
    watcher_.Join();
    closePseudoConsole();
  }

  base::Error Close() override {
    std::call_once(closeOnce_, [this] {
      // Without the input's lock: a write stuck on a full pipe ends with the shell.
      closeErr_ = endTree(job_.Get(), process_.Get(), calls_);
      closer_ = base::Thread("console closer", [this] {
        // What could not be ended keeps its console, but the output ends.
        if (!closeErr_) exited_.Wait();
        closePseudoConsole();
        job_.Reset();
        std::lock_guard lock(inMu_);
        in_.Reset();
      });
    });
    return closeErr_;
  }

  base::Result<std::size_t> Read(char* buf, std::size_t n) override {
    DWORD got = 0;
    while (out_ && ReadFile(out_.Get(), buf, DWORD(std::min<std::size_t>(n, kReadBytes)), &got, nullptr)) {
      if (got > 0) return std::size_t(got);
    }
    const DWORD code = out_ ? GetLastError() : ERROR_BROKEN_PIPE;
    std::call_once(outOnce_, [this] { out_.Reset(); });
    return base::Fail(code == ERROR_BROKEN_PIPE ? ErrConsoleEnded : sysErr("read", code));
  }

  base::Error Resize(int cols, int rows) override {
    static const auto resize = win::SystemProcedure<resizePC>(L"kernel32.dll", "ResizePseudoConsole");
    std::lock_guard lock(pcMu_);
    if (!hpc_ || !resize) return sysErr("resize the console", ERROR_INVALID_HANDLE);
    const HRESULT hr = resize(hpc_, COORD{SHORT(cols), SHORT(rows)});
    return FAILED(hr) ? sysErr("resize the console", DWORD(hr)) : base::Error();
  }

  base::Result<std::uint32_t> Wait() override {
    exited_.Wait();
    if (exitErr_) return base::Fail(exitErr_);
    return exitCode_;
  }

  base::Result<std::size_t> Write(std::string_view bytes) override {
    std::lock_guard lock(inMu_);
    if (!in_) return base::Fail(sysErr("write", ERROR_BROKEN_PIPE));
    std::size_t done = 0;
    while (done < bytes.size()) {
      DWORD put = 0;
      if (!WriteFile(in_.Get(), bytes.data() + done, DWORD(bytes.size() - done), &put, nullptr)) {
        return base::Fail(sysErr("write"));
      }
      done += put;
    }
    return done;
  }

 private:
  void watch() {
    exitErr_ = waitForShell(process_.Get(), exitCode_);
    exited_.Set();
    closePseudoConsole();
  }

  void closePseudoConsole() {
    static const auto close = win::SystemProcedure<closePC>(L"kernel32.dll", "ClosePseudoConsole");
    std::call_once(pcOnce_, [this] {
      HPCON hpc = nullptr;
      {
        std::lock_guard lock(pcMu_);
        hpc = std::exchange(hpc_, nullptr);
      }
      // Closing can wait until the output it still has is read.
      if (hpc && close) close(hpc);
    });
  }

  std::mutex pcMu_;  // hpc_, against a resize while it closes
  HPCON hpc_;
  win::Handle process_;
  win::Handle job_;  // Close's and then the closer's
  std::mutex inMu_;  // in_, which the closer releases while requests may write
  win::Handle in_;
  win::Handle out_;  // the reader's alone
  const jobCalls calls_;
  base::Error closeErr_;  // set once, in Close
  std::once_flag closeOnce_, pcOnce_, outOnce_;
  base::Latch exited_;
  std::uint32_t exitCode_ = 0;  // set before exited_
  base::Error exitErr_;
  base::Thread watcher_;
  base::Thread closer_;
};

// A shell on plain pipes; what is typed is echoed and handed over line by line.
class pipeConsole final : public Console {
 public:
  pipeConsole(win::Handle process, win::Handle job, win::Handle in, win::Handle out, win::Handle abandon,
              std::string_view notice, jobCalls calls)
      : process_(std::move(process)),
        job_(std::move(job)),
        stdin_(std::move(in)),
        out_(std::move(out)),
        abandon_(std::move(abandon)),
        calls_(std::move(calls)) {
    queue_ = notice;
    reader_ = base::Thread("console reader", [this] { read(); });
    waiter_ = base::Thread("console waiter", [this] { waitShell(); });
  }
  ~pipeConsole() override {
    base::Ignore(Close(), "a close that failed told its caller already");
    reader_.Join();
    waiter_.Join();
  }

  base::Error Close() override {
    std::call_once(closeOnce_, [this] {
      // The shell ends first, so that a write stuck on a full pipe lets go of
      // the input's lock.
      closeErr_ = endTree(job_.Get(), process_.Get(), calls_);
      job_.Reset();
      TerminateProcess(process_.Get(), 1);
      // What could not be ended may hold either pipe open for ever, and so
      // keep a write stuck with the input's lock.
      if (closeErr_) SetEvent(abandon_.Get());
      std::lock_guard lock(inMu_);
      stdin_.Reset();
    });
    return closeErr_;
  }

  base::Result<std::size_t> Read(char* buf, std::size_t n) override {
    std::unique_lock lock(mu_);
    cond_.wait(lock, [&] { return !queue_.empty() || eof_; });
    if (queue_.empty()) return base::Fail(eof_);
    const std::size_t take = std::min(n, queue_.size());
    std::memcpy(buf, queue_.data(), take);
    queue_.erase(0, take);
    return take;
  }

  base::Error Resize(int, int) override { return {}; }

  base::Result<std::uint32_t> Wait() override {
    exited_.Wait();
    if (exitErr_) return base::Fail(exitErr_);
    return exitCode_;
  }

  base::Result<std::size_t> Write(std::string_view bytes) override {
    auto fed = editor_.feed(bytes);
    if (!fed.echo.empty()) push(fed.echo, {});
    if (fed.lines.empty()) return bytes.size();
    win::Handle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!event) return base::Fail(sysErr("write"));
    std::lock_guard lock(inMu_);
    for (const auto& line : fed.lines) {
      for (std::size_t done = 0; done < line.size();) {
        if (!stdin_) return base::Fail(sysErr("write", ERROR_BROKEN_PIPE));
        OVERLAPPED ov{};
        ov.hEvent = event.Get();
        DWORD put = 0;
        const BOOL started = WriteFile(stdin_.Get(), line.data() + done, DWORD(line.size() - done), nullptr, &ov);
        if (const DWORD code = finishTransfer(stdin_.Get(), ov, started, abandon_.Get(), put)) {
          return base::Fail(sysErr("write", code));
        }
        done += put;
      }
    }
    return bytes.size();
  }

 private:
  void push(std::string_view bytes, base::Error err) {
    {
      std::lock_guard lock(mu_);
      queue_.append(bytes);
      if (err && !eof_) eof_ = err;
    }
    cond_.notify_all();
  }

  void read() {
    std::string buf(kReadBytes, '\0');
    win::Handle done(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    DWORD code = done ? 0 : GetLastError();
    while (code == 0) {
      OVERLAPPED ov{};
      ov.hEvent = done.Get();
      DWORD got = 0;
      code = finishTransfer(out_.Get(), ov, ReadFile(out_.Get(), buf.data(), kReadBytes, nullptr, &ov), abandon_.Get(),
                            got);
      if (code == 0 && got > 0) push(std::string_view(buf.data(), got), {});
    }
    const bool ended = code == ERROR_BROKEN_PIPE || code == ERROR_OPERATION_ABORTED;
    push({}, ended ? ErrConsoleEnded : sysErr("read", code));
    out_.Reset();
  }

  void waitShell() {
    exitErr_ = waitForShell(process_.Get(), exitCode_);
    exited_.Set();
  }

  win::Handle process_;
  win::Handle job_;  // Close's alone
  std::mutex inMu_;  // stdin_, which Close releases while requests may write
  win::Handle stdin_;
  win::Handle out_;      // the reader's alone
  win::Handle abandon_;  // set when the pipes' transfers are to be given up
  const jobCalls calls_;
  base::Error closeErr_;  // set once, in Close
  lineEditor editor_;
  std::mutex mu_;
  std::condition_variable cond_;
  std::string queue_;
  base::Error eof_;
  std::once_flag closeOnce_;
  base::Latch exited_;
  std::uint32_t exitCode_ = 0;  // set before exited_
  base::Error exitErr_;
  base::Thread reader_;
  base::Thread waiter_;
};

}  // namespace

base::Result<std::wstring> shellCommand(std::string_view shell) {
  auto system = systemFolder();
  if (!system) return base::Fail(system.error());
  if (shell == "cmd") return L"\"" + *system + L"\\cmd.exe\"";
  if (shell == "powershell") {
    return L"\"" + *system + L"\\WindowsPowerShell\\v1.0\\powershell.exe\" -NoLogo -NoProfile";
  }
  return base::Fail(base::NewError("unknown shell"));
}

bool hasPseudoConsole() { return createPseudoConsole() != nullptr; }

bool pseudoConsoleUsable() {
  // Wine has CreatePseudoConsole, but the shell it starts on one gets no
  // standard handles from it and ends at once, so there the plain console runs.
  static const bool wine = win::SystemProcedure<void (*)()>(L"ntdll.dll", "wine_get_version") != nullptr;
  return !wine && hasPseudoConsole();
}

jobCalls systemJobCalls() {
  return {
      .endJob = [](void* job) -> std::uint32_t { return TerminateJobObject(job, 1) ? 0 : GetLastError(); },
      .endProcess = [](void* p) -> std::uint32_t { return TerminateProcess(p, 1) ? 0 : GetLastError(); },
  };
}

base::Result<std::unique_ptr<Console>> startConPTY(std::string_view shell, int cols, int rows, jobCalls calls) {
  auto command = shellCommand(shell);
  if (!command) return base::Fail(command.error());
  const createPC create = createPseudoConsole();
  if (!create) return base::Fail(sysErr("create pseudo console", ERROR_PROC_NOT_FOUND));

  win::Handle inRead, inWrite, outRead, outWrite;
  if (!CreatePipe(inRead.Put(), inWrite.Put(), nullptr, 0)) return base::Fail(sysErr("make the input pipe"));
  if (!CreatePipe(outRead.Put(), outWrite.Put(), nullptr, 0)) return base::Fail(sysErr("make the output pipe"));
  HPCON hpc = nullptr;
  if (const HRESULT hr = create(COORD{SHORT(cols), SHORT(rows)}, inRead.Get(), outWrite.Get(), 0, &hpc); FAILED(hr)) {
    return base::Fail(sysErr("create pseudo console", DWORD(hr)));
  }
  // The pseudo console holds its own copies of these two ends.
  inRead.Reset();
  outWrite.Reset();
  const auto fail = [&](base::Error err) -> base::Result<std::unique_ptr<Console>> {
    static const auto close = win::SystemProcedure<closePC>(L"kernel32.dll", "ClosePseudoConsole");
    if (close) close(hpc);
    return base::Fail(std::move(err));
  };

  attributeList attrs;
  if (base::Error err = attrs.Init(1)) return fail(err);
  if (!UpdateProcThreadAttribute(attrs.Get(), 0, kPseudoConsoleAttribute, hpc, sizeof hpc, nullptr, nullptr)) {
    return fail(sysErr("attach the pseudo console"));
  }
  auto job = killOnCloseJob();
  if (!job) return fail(job.error());

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;  // null standard handles: the shell uses the pseudo console
  si.lpAttributeList = attrs.Get();
  std::wstring line = *command;
  wchar_t cwd[MAX_PATH + 1] = {};
  const DWORD n = GetCurrentDirectoryW(MAX_PATH + 1, cwd);
  const std::wstring folder = workFolder(n > 0 && n <= MAX_PATH ? std::wstring(cwd, n) : std::wstring());
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE,
                      EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED, nullptr,
                      folder.empty() ? nullptr : folder.c_str(), &si.StartupInfo, &pi)) {
    return fail(sysErr("start the shell"));
  }
  win::Handle process(pi.hProcess), thread(pi.hThread);
  if (base::Error err = joinAndResume(pi, job->Get())) return fail(err);
  thread.Reset();
  return std::unique_ptr<Console>(std::make_unique<conPTY>(hpc, std::move(process), std::move(*job), std::move(inWrite),
                                                           std::move(outRead), std::move(calls)));
}

base::Result<std::unique_ptr<Console>> startPipeConsole(std::string_view shell, jobCalls calls) {
  auto command = shellCommand(shell);
  if (!command) return base::Fail(command.error());
  std::wstring line = *command;
  if (shell == "powershell") line += L" -NonInteractive -Command -";
  std::wstring program = line.substr(0, line.find(L"\" "));
  std::erase(program, L'"');
  auto system = systemFolder();
  if (!system) return base::Fail(system.error());
  const std::wstring folder = workFolder(*system);

  // The shell inherits its two pipe ends and nothing else, so that a second
  // console starting at the same time cannot hold this one's output open.
  win::Handle inRead, inWrite, outRead, outWrite;
  if (base::Error err = shellPipe(true, inWrite, inRead)) return base::Fail(err);
  if (base::Error err = shellPipe(false, outRead, outWrite)) return base::Fail(err);
  win::Handle abandon(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!abandon) return base::Fail(sysErr("make the output pipe"));
  if (!SetHandleInformation(inRead.Get(), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT) ||
      !SetHandleInformation(outWrite.Get(), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) {
    return base::Fail(sysErr("hand the pipes to the shell"));
  }
  HANDLE inherit[] = {inRead.Get(), outWrite.Get()};
  attributeList attrs;
  if (base::Error err = attrs.Init(1)) return base::Fail(err);
  if (!UpdateProcThreadAttribute(attrs.Get(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit, sizeof inherit, nullptr,
                                 nullptr)) {
    return base::Fail(sysErr("hand the pipes to the shell"));
  }
  auto job = killOnCloseJob();
  if (!job) return base::Fail(job.error());

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  si.StartupInfo.wShowWindow = SW_HIDE;
  si.StartupInfo.hStdInput = inRead.Get();
  si.StartupInfo.hStdOutput = outWrite.Get();
  si.StartupInfo.hStdError = outWrite.Get();
  si.lpAttributeList = attrs.Get();
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE,
                      CREATE_NO_WINDOW | CREATE_NEW_PROCESS_GROUP | CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT |
                          EXTENDED_STARTUPINFO_PRESENT,
                      nullptr, folder.c_str(), &si.StartupInfo, &pi)) {
    return base::Fail(sysErr("start the shell"));
  }
  win::Handle process(pi.hProcess), thread(pi.hThread);
  if (base::Error err = joinAndResume(pi, job->Get())) return base::Fail(err);
  thread.Reset();
  // Only the shell writes to the output pipe now, so its end is the end of the output.
  outWrite.Reset();
  inRead.Reset();
  std::string notice(kPlainNotice);
  if (shell == "powershell") notice += kPlainPowerShell;
  return std::unique_ptr<Console>(std::make_unique<pipeConsole>(std::move(process), std::move(*job), std::move(inWrite),
                                                                std::move(outRead), std::move(abandon), notice,
                                                                std::move(calls)));
}

base::Result<std::unique_ptr<Console>> StartWindowsConsole(std::string_view shell, int cols, int rows) {
  if (pseudoConsoleUsable()) return startConPTY(shell, cols, rows);
  return startPipeConsole(shell);
}

namespace {

class windowsConsoles final : public ConsoleLauncher {
 public:
  base::Result<std::unique_ptr<Console>> StartConsole(std::string_view shell, int cols, int rows) override {
    return StartWindowsConsole(shell, cols, rows);
  }
};

}  // namespace

std::shared_ptr<ConsoleLauncher> NewWindowsConsoles() { return std::make_shared<windowsConsoles>(); }

}  // namespace fernlight::remotetools
