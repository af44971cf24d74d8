// The user a process runs as, from its access token.
#include "internal.h"

bool pl_win_process_user(HANDLE process, std::vector<BYTE> *sid) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(process, TOKEN_QUERY, &token))
    return false;
  DWORD size = 0;
  // A first call with no buffer only reports the size needed; if it reports 0, ok stays false
  // without a second call.
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<BYTE> info(size ? size : 1);
  bool ok = size && GetTokenInformation(token, TokenUser, info.data(), size, &size);
  CloseHandle(token);
  if (!ok)
    return false;
  PSID user = reinterpret_cast<TOKEN_USER *>(info.data())->User.Sid;
  const BYTE *bytes = static_cast<const BYTE *>(user);
  // The SID is copied out because info, which holds it, is freed on return.
  sid->assign(bytes, bytes + GetLengthSid(user));
  return true;
}

int pl_win_is_process_user(HANDLE process, PSID sid) {
  std::vector<BYTE> user;
  if (!pl_win_process_user(process, &user))
    return -1;
  // -1 means the token could not be read, which callers can tell apart from a different user (0).
  return EqualSid(sid, user.data()) ? 1 : 0;
}
