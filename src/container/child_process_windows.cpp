#include <windows.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "container/child_process.hpp"
#include "scan/native_names_windows.hpp"
#include "support/unique_handle_windows.hpp"
#include "support/wide_windows.hpp"

namespace brastow::container {
namespace {

support::Error winError(const std::string& what) {
  return support::Error(what + ": Windows error " + std::to_string(GetLastError()));
}

using support::KernelHandle;

// One argument as CreateProcess's command-line parser reads it back: the
// arguments here are hexadecimal and option words, but quote anyway.
void appendArgument(std::wstring& line, const std::wstring& arg) {
  line += L" \"";
  std::size_t slashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++slashes;
    } else if (c == L'"') {
      line.append(slashes * 2 + 1, L'\\');
      slashes = 0;
    } else {
      slashes = 0;
    }
    line.push_back(c);
  }
  line.append(slashes, L'\\');
  line += L"\"";
}

// The clock of the wait: it runs only while the reader waits for output.
class Watchdog {
 public:
  Watchdog(HANDLE job, std::chrono::milliseconds limit)
      : job_(job), limit_(limit), left_(limit), thread_([this] { run(); }) {}
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  void waiting(bool w) {
    std::lock_guard<std::mutex> lock(mu_);
    waiting_ = w;
    cv_.notify_all();
  }
  bool fired() {
    std::lock_guard<std::mutex> lock(mu_);
    return fired_;
  }
  // The limit as the output grows: what is left grows with it.
  void setLimit(std::chrono::milliseconds limit) {
    std::lock_guard<std::mutex> lock(mu_);
    if (limit > limit_) left_ += limit - limit_;
    limit_ = std::max(limit_, limit);
  }
  std::chrono::milliseconds limit() {
    std::lock_guard<std::mutex> lock(mu_);
    return limit_;
  }

 private:
  void run() {
    std::unique_lock<std::mutex> lock(mu_);
    while (!done_) {
      if (!waiting_) {
        cv_.wait(lock);
        continue;
      }
      const auto before = std::chrono::steady_clock::now();
      cv_.wait_for(lock, left_);
      left_ -= std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - before);
      if (left_.count() <= 0 && waiting_ && !done_) {
        fired_ = true;
        TerminateJobObject(job_, 1);
        return;
      }
    }
  }
  HANDLE job_;
  std::chrono::milliseconds limit_, left_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool waiting_ = false, done_ = false, fired_ = false;
  std::thread thread_;
};

// The child's token: the caller's, with every privilege but the one to
// traverse folders removed, restricted to the SIDs that grant what any
// program may use (Everyone, Users, RESTRICTED), so that the user's own
// files, granted to the user alone, cannot be opened; and at low integrity,
// so that nothing of medium integrity can be written. Its default access
// list lets it use its own process and thread objects.
support::Result<KernelHandle> confinedToken() {
  HANDLE self = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(),
                        TOKEN_DUPLICATE | TOKEN_QUERY | TOKEN_ASSIGN_PRIMARY | TOKEN_ADJUST_DEFAULT, &self))
    return winError("open the process token");
  KernelHandle selfToken(self);
  SID_IDENTIFIER_AUTHORITY world = SECURITY_WORLD_SID_AUTHORITY, nt = SECURITY_NT_AUTHORITY,
                           label = SECURITY_MANDATORY_LABEL_AUTHORITY;
  PSID everyone = nullptr, users = nullptr, restrictedSid = nullptr, low = nullptr;
  AllocateAndInitializeSid(&world, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0, 0, 0, &everyone);
  AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_USERS, 0, 0, 0, 0, 0, 0, &users);
  AllocateAndInitializeSid(&nt, 1, SECURITY_RESTRICTED_CODE_RID, 0, 0, 0, 0, 0, 0, 0, &restrictedSid);
  AllocateAndInitializeSid(&label, 1, SECURITY_MANDATORY_LOW_RID, 0, 0, 0, 0, 0, 0, 0, &low);
  struct Sids {
    PSID s[4];
    ~Sids() {
      for (PSID p : s)
        if (p != nullptr) FreeSid(p);
    }
  } sids{{everyone, users, restrictedSid, low}};
  if (everyone == nullptr || users == nullptr || restrictedSid == nullptr || low == nullptr)
    return winError("make the child's SIDs");
  SID_AND_ATTRIBUTES restrictTo[3] = {{everyone, 0}, {users, 0}, {restrictedSid, 0}};
  HANDLE r = nullptr;
  if (!CreateRestrictedToken(selfToken.get(), DISABLE_MAX_PRIVILEGE, 0, nullptr, 0, nullptr, 3, restrictTo, &r))
    return winError("restrict the child's token");
  KernelHandle token(r);
  TOKEN_MANDATORY_LABEL integrity{{low, SE_GROUP_INTEGRITY}};
  if (!SetTokenInformation(token.get(), TokenIntegrityLevel, &integrity, sizeof integrity + GetLengthSid(low)))
    return winError("lower the child's integrity");
  // Its own objects (process, thread) are made with this list: the user and
  // RESTRICTED both, or the restricted check would refuse it its own.
  std::vector<unsigned char> user(256);
  DWORD userSize = 0;
  if (GetTokenInformation(selfToken.get(), TokenUser, user.data(), static_cast<DWORD>(user.size()), &userSize)) {
    PSID userSid = reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;
    const DWORD aclSize = sizeof(ACL) + 2 * (sizeof(ACCESS_ALLOWED_ACE) + SECURITY_MAX_SID_SIZE);
    std::vector<unsigned char> aclBuf(aclSize);
    auto* acl = reinterpret_cast<ACL*>(aclBuf.data());
    if (InitializeAcl(acl, aclSize, ACL_REVISION) && AddAccessAllowedAce(acl, ACL_REVISION, GENERIC_ALL, userSid) &&
        AddAccessAllowedAce(acl, ACL_REVISION, GENERIC_ALL, restrictedSid)) {
      TOKEN_DEFAULT_DACL dacl{acl};
      SetTokenInformation(token.get(), TokenDefaultDacl, &dacl, sizeof dacl);
    }
  }
  return token;
}

}  // namespace

support::Result<ChildEnd> runChild(const std::string& program, const std::vector<std::string>& args,
                                   const ChildInput& input, const ChildLimits& limits,
                                   const std::function<bool(support::Bytes)>& onOutput, bool* replaced) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  // FILE_FLAG_OPEN_REPARSE_POINT: a link put in the file's place is opened
  // itself, and refused below, rather than followed.
  KernelHandle in(CreateFileW(scan::native::openName(input.path).c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inherit, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!in) return winError("open " + input.path);
  if (GetFileType(in.get()) != FILE_TYPE_DISK) return support::Error("open " + input.path + ": not a regular file");
  BY_HANDLE_FILE_INFORMATION bhi;
  if (!GetFileInformationByHandle(in.get(), &bhi)) return winError("open " + input.path);
  const std::uint64_t fileId = (static_cast<std::uint64_t>(bhi.nFileIndexHigh) << 32) | bhi.nFileIndexLow;
  if ((bhi.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0 ||
      (input.fileId != 0 && (fileId != input.fileId || bhi.dwVolumeSerialNumber != input.device))) {
    if (replaced != nullptr) *replaced = true;
    return support::Error("open " + input.path + ": it was replaced after it was found");
  }
  HANDLE r = nullptr, w = nullptr;
  if (!CreatePipe(&r, &w, &inherit, 1 << 16)) return winError("pipe");
  KernelHandle readEnd(r), writeEnd(w);
  SetHandleInformation(readEnd.get(), HANDLE_FLAG_INHERIT, 0);
  KernelHandle nul(CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr));

  // The limits grow with what the child takes in (the file) and puts out.
  LARGE_INTEGER inSize{};
  const std::uint64_t inBytes = GetFileSizeEx(in.get(), &inSize) ? static_cast<std::uint64_t>(inSize.QuadPart) : 0;
  std::uint64_t outBytes = 0;

  KernelHandle job(CreateJobObjectW(nullptr, nullptr));
  if (!job) return winError("job object");
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
  info.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_PROCESS_MEMORY | JOB_OBJECT_LIMIT_PROCESS_TIME |
                                          JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE |
                                          JOB_OBJECT_LIMIT_DIE_ON_UNHANDLED_EXCEPTION | JOB_OBJECT_LIMIT_ACTIVE_PROCESS;
  info.BasicLimitInformation.ActiveProcessLimit = 1;
  // In 100-nanosecond units; raised as the output grows.
  std::chrono::milliseconds cpuSet = limits.cpu(inBytes, 0);
  info.BasicLimitInformation.PerProcessUserTimeLimit.QuadPart = static_cast<LONGLONG>(cpuSet.count()) * 10000;
  info.ProcessMemoryLimit = static_cast<SIZE_T>(limits.memoryBytes);
  if (!SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &info, sizeof info))
    return winError("job object limits");
  // No desktop, clipboard, global atoms, display settings or logoff for it.
  JOBOBJECT_BASIC_UI_RESTRICTIONS ui{JOB_OBJECT_UILIMIT_DESKTOP | JOB_OBJECT_UILIMIT_DISPLAYSETTINGS |
                                     JOB_OBJECT_UILIMIT_EXITWINDOWS | JOB_OBJECT_UILIMIT_GLOBALATOMS |
                                     JOB_OBJECT_UILIMIT_HANDLES | JOB_OBJECT_UILIMIT_READCLIPBOARD |
                                     JOB_OBJECT_UILIMIT_SYSTEMPARAMETERS | JOB_OBJECT_UILIMIT_WRITECLIPBOARD};
  SetInformationJobObject(job.get(), JobObjectBasicUIRestrictions, &ui, sizeof ui);
  auto token = confinedToken();
  if (!token) return token.error();

  // Only the three standard handles are inherited, whatever else the
  // scanning process holds open.
  HANDLE inherited[3] = {in.get(), writeEnd.get(), nul ? nul.get() : writeEnd.get()};
  SIZE_T attrSize = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &attrSize);
  std::vector<unsigned char> attrBuf(attrSize);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.data());
  if (!InitializeProcThreadAttributeList(attrs, 1, 0, &attrSize)) return winError("attribute list");
  UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                            (nul ? 3 : 2) * sizeof(HANDLE), nullptr, nullptr);
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = in.get();
  si.StartupInfo.hStdOutput = writeEnd.get();
  si.StartupInfo.hStdError = inherited[2];
  si.lpAttributeList = attrs;

  const std::wstring exe = support::widen(program);
  std::wstring line;
  appendArgument(line, exe);
  for (const std::string& a : args) appendArgument(line, support::widen(a));
  line.erase(0, 1);
  PROCESS_INFORMATION pi{};
  // An empty environment block: nothing of the scan's (its API key first)
  // is the child's to read.
  wchar_t noEnvironment[2] = {L'\0', L'\0'};
  const BOOL started =
      CreateProcessAsUserW(token->get(), exe.c_str(), line.data(), nullptr, nullptr, TRUE,
                           CREATE_SUSPENDED | CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT,
                           noEnvironment, nullptr, &si.StartupInfo, &pi);
  DeleteProcThreadAttributeList(attrs);
  if (!started) return winError("start " + program);
  KernelHandle process(pi.hProcess), thread(pi.hThread);
  // The child runs no instruction before it is in the job.
  if (!AssignProcessToJobObject(job.get(), process.get())) {
    TerminateProcess(process.get(), 1);
    return winError("job object");
  }
  ResumeThread(thread.get());
  writeEnd.reset();
  in.reset();
  nul.reset();

  ChildEnd end;
  bool stopped = false;
  {
    Watchdog watchdog(job.get(), limits.wallClock(inBytes, 0));
    std::vector<std::uint8_t> chunk(64 * 1024);
    for (;;) {
      DWORD n = 0;
      watchdog.waiting(true);
      const BOOL ok = ReadFile(readEnd.get(), chunk.data(), static_cast<DWORD>(chunk.size()), &n, nullptr);
      watchdog.waiting(false);
      if (!ok || n == 0) break;
      outBytes += n;
      watchdog.setLimit(limits.wallClock(inBytes, outBytes));
      const auto cpu = limits.cpu(inBytes, outBytes);
      if (cpu > cpuSet) {
        info.BasicLimitInformation.PerProcessUserTimeLimit.QuadPart = static_cast<LONGLONG>(cpu.count()) * 10000;
        if (SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &info, sizeof info)) cpuSet = cpu;
      }
      if (!onOutput(support::Bytes(chunk.data(), n))) {
        stopped = true;
        TerminateJobObject(job.get(), 1);
        break;
      }
    }
    watchdog.waiting(true);
    end.wallClockLimit = watchdog.limit();
    const DWORD waitMs = static_cast<DWORD>(std::max<std::int64_t>(end.wallClockLimit.count(), 0));
    if (WaitForSingleObject(process.get(), waitMs) != WAIT_OBJECT_0) TerminateJobObject(job.get(), 1);
    WaitForSingleObject(process.get(), INFINITE);
    watchdog.waiting(false);
    if (watchdog.fired()) end.kind = ChildEnd::Kind::TimedOut;
  }
  DWORD code = 0;
  GetExitCodeProcess(process.get(), &code);
  if (stopped) {
    end.kind = ChildEnd::Kind::Stopped;
  } else if (end.kind != ChildEnd::Kind::TimedOut) {
    JOBOBJECT_BASIC_ACCOUNTING_INFORMATION acct{};
    QueryInformationJobObject(job.get(), JobObjectBasicAccountingInformation, &acct, sizeof acct, nullptr);
    // An exception code (0xC0000005 and the like) or a job limit: killed;
    // the processor-time limit by the time it had used.
    const bool overTime = acct.TotalTerminatedProcesses > 0 &&
                          acct.TotalUserTime.QuadPart >= static_cast<LONGLONG>(cpuSet.count()) * 10000;
    end.kind = overTime ? ChildEnd::Kind::OverTime
               : (code >= 0xC0000000u || acct.TotalTerminatedProcesses > 0) ? ChildEnd::Kind::Killed
                                                                             : ChildEnd::Kind::Exited;
    end.code = static_cast<int>(code);
  }
  end.cpuLimit = cpuSet;
  return end;
}

std::string besideThisProgram(const std::string& name) {
  std::wstring buf(32768, L'\0');
  const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
  if (n == 0 || n >= buf.size()) return name + ".exe";
  buf.resize(n);
  const std::size_t slash = buf.find_last_of(L"\\/");
  const std::string dir = slash == std::wstring::npos ? std::string() : scan::native::toWtf8(buf.substr(0, slash + 1), true);
  return dir + name + ".exe";
}

}  // namespace brastow::container
