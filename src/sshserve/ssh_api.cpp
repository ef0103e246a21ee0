/*
 * Binds the libssh functions that the SSH viewer uses to typed pointers at run time. Load goes
 * through open, which opens the library, looks up each entry of the table by its symbol name and
 * initialises the library last. Get hands out the table to code that runs after Load has
 * succeeded.
 */
#include "sshserve/ssh_api.h"

#include "base/dynlib.h"

namespace qelt::sshapi {

namespace {

// The first lookup that fails ends the function with its error, so a table is returned only when
// each symbol named below was found.
Result<Api> open() {
  QELT_ASSIGN_OR_RETURN(auto lib, dynlib::DynamicLibrary::Open("libssh.so.4", "libssh-4"));
  // A new member of Api needs a Resolve line of its own below: without one it keeps the null from
  // this initialisation, and a call through it would go through a null pointer.
  Api a{};
  QELT_TRY(lib.Resolve("ssh_init", &a.init));
  QELT_TRY(lib.Resolve("ssh_new", &a.new_session));
  QELT_TRY(lib.Resolve("ssh_free", &a.free));
  QELT_TRY(lib.Resolve("ssh_disconnect", &a.disconnect));
  QELT_TRY(lib.Resolve("ssh_options_set", &a.options_set));
  QELT_TRY(lib.Resolve("ssh_get_error", &a.get_error));
  QELT_TRY(lib.Resolve("ssh_get_status", &a.get_status));
  QELT_TRY(lib.Resolve("ssh_get_clientbanner", &a.get_clientbanner));
  QELT_TRY(lib.Resolve("ssh_set_server_callbacks", &a.set_server_callbacks));
  QELT_TRY(lib.Resolve("ssh_set_channel_callbacks", &a.set_channel_callbacks));
  QELT_TRY(lib.Resolve("ssh_set_auth_methods", &a.set_auth_methods));
  QELT_TRY(lib.Resolve("ssh_handle_key_exchange", &a.handle_key_exchange));
  QELT_TRY(lib.Resolve("ssh_bind_new", &a.bind_new));
  QELT_TRY(lib.Resolve("ssh_bind_free", &a.bind_free));
  QELT_TRY(lib.Resolve("ssh_bind_options_set", &a.bind_options_set));
  QELT_TRY(lib.Resolve("ssh_bind_accept_fd", &a.bind_accept_fd));
  QELT_TRY(lib.Resolve("ssh_key_free", &a.key_free));
  QELT_TRY(lib.Resolve("ssh_key_type", &a.key_type));
  QELT_TRY(lib.Resolve("ssh_key_type_to_char", &a.key_type_to_char));
  QELT_TRY(lib.Resolve("ssh_pki_generate", &a.pki_generate));
  QELT_TRY(lib.Resolve("ssh_pki_export_privkey_base64", &a.pki_export_privkey_base64));
  QELT_TRY(lib.Resolve("ssh_pki_export_pubkey_base64", &a.pki_export_pubkey_base64));
  QELT_TRY(lib.Resolve("ssh_pki_import_privkey_file", &a.pki_import_privkey_file));
  QELT_TRY(lib.Resolve("ssh_string_free_char", &a.string_free_char));
  QELT_TRY(lib.Resolve("ssh_channel_new", &a.channel_new));
  QELT_TRY(lib.Resolve("ssh_channel_write", &a.channel_write));
  QELT_TRY(lib.Resolve("ssh_channel_send_eof", &a.channel_send_eof));
  QELT_TRY(lib.Resolve("ssh_channel_close", &a.channel_close));
  QELT_TRY(lib.Resolve("ssh_channel_is_closed", &a.channel_is_closed));
  QELT_TRY(lib.Resolve("ssh_channel_request_send_exit_status", &a.channel_request_send_exit_status));
  QELT_TRY(lib.Resolve("ssh_event_new", &a.event_new));
  QELT_TRY(lib.Resolve("ssh_event_free", &a.event_free));
  QELT_TRY(lib.Resolve("ssh_event_add_session", &a.event_add_session));
  QELT_TRY(lib.Resolve("ssh_event_remove_session", &a.event_remove_session));
  QELT_TRY(lib.Resolve("ssh_event_dopoll", &a.event_dopoll));
  // Runs after the lookups, so a library that lacks one of the symbols is refused before it is
  // initialised.
  if (a.init() != SSH_OK) return Fail("cannot initialise libssh.so.4");
  return a;
}

}  // namespace

Result<const Api*> Load() { return dynlib::LoadOnce<Api, open>(); }

// Names the same Api and open pair as Load, so a change of loader has to be made in both.
const Api& Get() { return dynlib::LoadedOrThrow<Api, open>("libssh"); }

}  // namespace qelt::sshapi
