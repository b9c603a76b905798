// The chat data folder on Windows: made for the current user only, removed
// without ever following a link (a symbolic link or junction inside is removed
// as the link itself).
#include <windows.h>
#include <aclapi.h>

#include <string>
#include <vector>

#include "cmd/kt-fernlight/chat/chat_data.h"
#include "internal/base/owner_only_windows.h"
#include "internal/win/error_windows.h"
#include "internal/win/text_windows.h"

namespace fernlight::app {

namespace {

base::Error lastError(const std::string& what) { return win::LastError(what); }

// Removes what w names: a link as itself, a folder with its contents.
base::Error removeEntry(const std::wstring& w) {
  const DWORD attrs = GetFileAttributesW(w.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) {
    const DWORD err = GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return {};
    SetLastError(err);
    return lastError("look up " + win::ToUTF8(w));
  }
  if (attrs & FILE_ATTRIBUTE_READONLY) SetFileAttributesW(w.c_str(), attrs & ~DWORD(FILE_ATTRIBUTE_READONLY));
  const bool folder = attrs & FILE_ATTRIBUTE_DIRECTORY;
  if (folder && !(attrs & FILE_ATTRIBUTE_REPARSE_POINT)) {
    base::Error first;
    WIN32_FIND_DATAW fd;
    HANDLE find = FindFirstFileExW((w + L"\\*").c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch, nullptr, 0);
    if (find != INVALID_HANDLE_VALUE) {
      do {
        const std::wstring name = fd.cFileName;
        if (name == L"." || name == L"..") continue;
        if (base::Error e = removeEntry(w + L"\\" + name); e && !first) first = e;
      } while (FindNextFileW(find, &fd));
      FindClose(find);
    }
    if (!RemoveDirectoryW(w.c_str()) && !first) first = lastError("remove " + win::ToUTF8(w));
    return first;
  }
  // A folder link (junction or symbolic link to a folder) goes with RemoveDirectoryW,
  // which removes the link and leaves its target alone; a file or file link with DeleteFileW.
  const BOOL ok = folder ? RemoveDirectoryW(w.c_str()) : DeleteFileW(w.c_str());
  if (!ok) return lastError("remove " + win::ToUTF8(w));
  return {};
}

}  // namespace

std::string chatTempFolder() {
  wchar_t buf[MAX_PATH + 2];
  const DWORD n = GetTempPathW(DWORD(std::size(buf)), buf);
  if (n == 0 || n >= std::size(buf)) return {};
  return win::ToUTF8(std::wstring_view(buf, n));
}

std::string chatDataDir() {
  std::string temp = chatTempFolder();
  if (!temp.empty() && !temp.ends_with('\\') && !temp.ends_with('/')) temp += '\\';
  return temp + std::string(kChatDataPrefix) + std::to_string(GetCurrentProcessId());
}

base::Error removeTree(const std::string& dir) {
  if (dir.empty()) return {};
  return removeEntry(win::ToWide(dir));
}

bool pathExists(const std::string& path) {
  return GetFileAttributesW(win::ToWide(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

base::Error makeChatDataDir(const std::string& dir) {
  base::Result<base::OwnerOnlySecurity> owner = base::OwnerOnlySecurity::ForCurrentUser();
  if (!owner) return base::Wrap("chat data folder", owner.error());
  // One entry for the user that everything inside inherits, and nothing inherited
  // from the temporary folder.
  PSID user = owner->User();
  std::vector<unsigned char> acl(sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + GetLengthSid(user));
  SECURITY_DESCRIPTOR sd;
  PACL a = reinterpret_cast<PACL>(acl.data());
  if (!InitializeAcl(a, DWORD(acl.size()), ACL_REVISION) ||
      !AddAccessAllowedAceEx(a, ACL_REVISION, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE, FILE_ALL_ACCESS, user) ||
      !InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION) ||
      !SetSecurityDescriptorDacl(&sd, TRUE, a, FALSE) ||
      !SetSecurityDescriptorControl(&sd, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
    return lastError("chat data folder rights");
  }
  SECURITY_ATTRIBUTES sa{sizeof sa, &sd, FALSE};
  const std::wstring w = win::ToWide(dir);
  const DWORD attrs = GetFileAttributesW(w.c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES &&
      (!(attrs & FILE_ATTRIBUTE_DIRECTORY) || (attrs & FILE_ATTRIBUTE_REPARSE_POINT))) {
    if (base::Error e = removeEntry(w)) return e;
  }
  if (CreateDirectoryW(w.c_str(), &sa)) return {};
  if (GetLastError() != ERROR_ALREADY_EXISTS) return lastError("make " + dir);
  // Ours from before (this process opened the chat once already): the same rights.
  const DWORD again = GetFileAttributesW(w.c_str());
  if (again == INVALID_FILE_ATTRIBUTES || !(again & FILE_ATTRIBUTE_DIRECTORY) || (again & FILE_ATTRIBUTE_REPARSE_POINT))
    return base::NewError("make " + dir + ": something else is in its place");
  if (!SetFileSecurityW(w.c_str(), DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, &sd))
    return lastError("make " + dir);
  return {};
}

}  // namespace fernlight::app
