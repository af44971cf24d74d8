/*
 * Bridges the portable service interface to the Service Control Manager. On the service side,
 * pl_service_dispatch stores the caller's main in fs_main and blocks in the control dispatcher,
 * which calls fs_entry on a new thread. That main is expected to call pl_service_register_handler,
 * whose handler is stored in fs_handler and reached through fs_control, and then report states
 * through pl_service_set_status. Because the pointers are process-wide and the table has one
 * entry, one service per process is served. On the managing side, manager and service handles are
 * boxed in heap PlScHandleRec records by fs_wrap and freed with pl_sc_close.
 */
#include "platform/service.h"

#include "internal.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

struct PlScHandleRec {
  SC_HANDLE h;
};

namespace {

// Set before the dispatcher starts so that fs_entry can find it.
void (*fs_main)(int, char **);
// Set before the registration call, so no control reaches fs_control while this is still null.
void (*fs_handler)(uint32_t);

void WINAPI fs_entry(DWORD argc, LPSTR *argv) { fs_main(static_cast<int>(argc), argv); }
// The extended handler: the only one the preshutdown control reaches.
DWORD WINAPI fs_control(DWORD control, DWORD, LPVOID, LPVOID) {
  if (fs_handler)
    fs_handler(control);
  // Every control is answered NO_ERROR, whatever the handler did.
  return NO_ERROR;
}

int fs_wrap(SC_HANDLE h, PlScHandle *out) {
  if (!h)
    return static_cast<int>(GetLastError());
  *out = new PlScHandleRec{h};
  return 0;
}

int fs_result(BOOL ok) { return ok ? 0 : static_cast<int>(GetLastError()); }

void fs_from(const SERVICE_STATUS &s, PlServiceStatus *out) {
  out->service_type = s.dwServiceType;
  out->current_state = s.dwCurrentState;
  out->controls_accepted = s.dwControlsAccepted;
  out->win32_exit_code = s.dwWin32ExitCode;
  out->service_exit_code = s.dwServiceSpecificExitCode;
  out->check_point = s.dwCheckPoint;
  out->wait_hint = s.dwWaitHint;
}

} // namespace

int pl_service_dispatch(const char *name, void (*service_main)(int, char **)) {
  fs_main = service_main;
  // One named entry plus the null entry the dispatcher needs. const_cast is used because the ANSI
  // table type takes a non-const name.
  SERVICE_TABLE_ENTRYA table[2] = {{const_cast<char *>(name), fs_entry}, {nullptr, nullptr}};
  // Blocks until the services in the table have stopped.
  return StartServiceCtrlDispatcherA(table) ? 0 : static_cast<int>(GetLastError());
}

int pl_service_exit_status() { return 0; }

int pl_service_systemd_runs() { return 0; }

const char *pl_service_standin_name() { return nullptr; }

PlServiceStatusHandle pl_service_register_handler(const char *name, void (*handler)(uint32_t), int *err) {
  fs_handler = handler;
  SERVICE_STATUS_HANDLE h = RegisterServiceCtrlHandlerExA(name, fs_control, nullptr);
  if (!h)
    *err = static_cast<int>(GetLastError());
  // Returns null with *err set on failure; *err is untouched on success.
  return reinterpret_cast<PlServiceStatusHandle>(h);
}

int pl_service_set_status(PlServiceStatusHandle handle, const PlServiceStatus *st) {
  // A field-by-field copy, the reverse of fs_from.
  SERVICE_STATUS s;
  s.dwServiceType = st->service_type;
  s.dwCurrentState = st->current_state;
  s.dwControlsAccepted = st->controls_accepted;
  s.dwWin32ExitCode = st->win32_exit_code;
  s.dwServiceSpecificExitCode = st->service_exit_code;
  s.dwCheckPoint = st->check_point;
  s.dwWaitHint = st->wait_hint;
  return fs_result(SetServiceStatus(reinterpret_cast<SERVICE_STATUS_HANDLE>(handle), &s));
}

// Asks for full access to the local manager.
int pl_scm_open(PlScHandle *out) { return fs_wrap(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS), out); }

int pl_svc_open(PlScHandle scm, const char *name, PlScHandle *out) {
  return fs_wrap(OpenServiceW(scm->h, pl_wide(name).c_str(), SERVICE_ALL_ACCESS), out);
}

int pl_svc_create(PlScHandle scm, const PlServiceDef *d, PlScHandle *out) {
  return fs_wrap(CreateServiceW(scm->h, pl_wide(d->name).c_str(), pl_wide(d->display_name).c_str(), SERVICE_ALL_ACCESS,
                                d->type, d->start_type, d->error_control, pl_wide(d->image_path).c_str(), nullptr,
                                nullptr, nullptr, nullptr, nullptr),
                 out);
}

int pl_svc_change_config(PlScHandle svc, const char *image_path, const char *display_name) {
  // A null argument passes null, leaving that setting unchanged; every other field is
  // SERVICE_NO_CHANGE.
  std::wstring path = pl_wide(image_path), name = pl_wide(display_name);
  return fs_result(ChangeServiceConfigW(svc->h, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE,
                                        image_path ? path.c_str() : nullptr, nullptr, nullptr, nullptr, nullptr,
                                        nullptr, display_name ? name.c_str() : nullptr));
}

int pl_svc_set_description(PlScHandle svc, const char *description) {
  std::wstring text = pl_wide(description);
  SERVICE_DESCRIPTIONW d;
  // lpDescription points into text, which outlives the call.
  d.lpDescription = &text[0];
  return fs_result(ChangeServiceConfig2W(svc->h, SERVICE_CONFIG_DESCRIPTION, &d));
}

int pl_svc_start(PlScHandle svc, int argc, const char **argv) {
  std::vector<std::wstring> wide;
  for (int i = 0; i < argc; ++i)
    wide.push_back(pl_wide(argv[i]));
  std::vector<const wchar_t *> args;
  for (const std::wstring &a : wide)
    args.push_back(a.c_str());
  // With argc 0, null is passed instead of an empty array.
  return fs_result(StartServiceW(svc->h, static_cast<DWORD>(argc), argc ? args.data() : nullptr));
}

int pl_svc_control(PlScHandle svc, uint32_t control, PlServiceStatus *status) {
  SERVICE_STATUS s;
  memset(&s, 0, sizeof s);
  int rc = fs_result(ControlService(svc->h, control, &s));
  // status is copied even on failure; the memset gives zeros where the manager filled nothing.
  fs_from(s, status);
  return rc;
}

int pl_svc_query(PlScHandle svc, PlServiceStatus *status) {
  SERVICE_STATUS s;
  memset(&s, 0, sizeof s);
  int rc = fs_result(QueryServiceStatus(svc->h, &s));
  fs_from(s, status);
  return rc;
}

int pl_svc_query_config(PlScHandle svc, PlServiceConfig *c) {
  memset(c, 0, sizeof *c);
  DWORD need = 0;
  // This first call, with no buffer, only learns the size needed. A need of 0 means it failed for
  // some other reason, whose code is returned.
  QueryServiceConfigW(svc->h, nullptr, 0, &need);
  if (need == 0)
    return static_cast<int>(GetLastError());
  QUERY_SERVICE_CONFIGW *q = static_cast<QUERY_SERVICE_CONFIGW *>(malloc(need));
  if (!q)
    return ERROR_NOT_ENOUGH_MEMORY;
  int rc = fs_result(QueryServiceConfigW(svc->h, q, need, &need));
  if (rc == 0) {
    c->type = q->dwServiceType;
    c->start_type = q->dwStartType;
    c->error_control = q->dwErrorControl;
    // Paths and names longer than the fixed fields are cut short by snprintf and still terminated.
    snprintf(c->image_path, sizeof c->image_path, "%s", pl_narrow(q->lpBinaryPathName).c_str());
    snprintf(c->display_name, sizeof c->display_name, "%s", pl_narrow(q->lpDisplayName).c_str());
  }
  free(q);
  return rc;
}

int pl_svc_delete(PlScHandle svc) { return fs_result(DeleteService(svc->h)); }

void pl_sc_close(PlScHandle h) {
  // A null handle is accepted and ignored.
  if (!h)
    return;
  CloseServiceHandle(h->h);
  delete h;
}
