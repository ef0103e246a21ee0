// libssh, loaded when first used.
//
// Only `qelt serve-ssh` speaks SSH, so the binary does not link libssh: Serve loads it with Load(),
// which also runs ssh_init once, before any other call into it. The code keeps using the libssh
// headers for types and constants and calls the library through the pointers here, whose types are
// the exact prototypes from those headers.
#pragma once

#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/server.h>

#include "base/error.h"

namespace qelt::sshapi {

struct Api {
  decltype(&::ssh_init) init;
  decltype(&::ssh_new) new_session;
  decltype(&::ssh_free) free;
  decltype(&::ssh_disconnect) disconnect;
  decltype(&::ssh_options_set) options_set;
  decltype(&::ssh_get_error) get_error;
  decltype(&::ssh_get_status) get_status;
  decltype(&::ssh_get_clientbanner) get_clientbanner;
  decltype(&::ssh_set_server_callbacks) set_server_callbacks;
  decltype(&::ssh_set_channel_callbacks) set_channel_callbacks;
  decltype(&::ssh_set_auth_methods) set_auth_methods;
  decltype(&::ssh_handle_key_exchange) handle_key_exchange;
  decltype(&::ssh_bind_new) bind_new;
  decltype(&::ssh_bind_free) bind_free;
  decltype(&::ssh_bind_options_set) bind_options_set;
  decltype(&::ssh_bind_accept_fd) bind_accept_fd;
  decltype(&::ssh_key_free) key_free;
  decltype(&::ssh_key_type) key_type;
  decltype(&::ssh_key_type_to_char) key_type_to_char;
  decltype(&::ssh_pki_generate) pki_generate;
  decltype(&::ssh_pki_export_privkey_base64) pki_export_privkey_base64;
  decltype(&::ssh_pki_export_pubkey_base64) pki_export_pubkey_base64;
  decltype(&::ssh_pki_import_privkey_file) pki_import_privkey_file;
  decltype(&::ssh_string_free_char) string_free_char;
  decltype(&::ssh_channel_new) channel_new;
  decltype(&::ssh_channel_write) channel_write;
  decltype(&::ssh_channel_send_eof) channel_send_eof;
  decltype(&::ssh_channel_close) channel_close;
  decltype(&::ssh_channel_is_closed) channel_is_closed;
  decltype(&::ssh_channel_request_send_exit_status) channel_request_send_exit_status;
  decltype(&::ssh_event_new) event_new;
  decltype(&::ssh_event_free) event_free;
  decltype(&::ssh_event_add_session) event_add_session;
  decltype(&::ssh_event_remove_session) event_remove_session;
  decltype(&::ssh_event_dopoll) event_dopoll;
};

// Loads libssh and initialises it, once per process; every call returns the first call's outcome.
// The error names the library and the package to install. Thread-safe.
Result<const Api*> Load();

// The loaded library, for code that runs only after Load() succeeded (the libssh callbacks, the
// sessions and keys it made). Calling it when Load() failed is a bug.
const Api& Get();

}  // namespace qelt::sshapi
