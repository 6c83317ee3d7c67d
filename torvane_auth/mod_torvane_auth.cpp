// lighttpd plug-in that guards the protected pages: a request there must carry the session cookie
// of a live session of this client, or it is sent to the login page. The backup and SD-card
// folders also need the session's access level to reach the backup level. Requests with a session
// cookie also count as web activity ("UploadCounter") and refresh the session.
//
// The glue follows the plug-in interface of the lighttpd it is built against (headers from that
// server's own source, see scripts/lighttpd-src); the checks live in AuthCookie and AuthSession.
extern "C" {
#include "first.h"
#include "base.h"
#include "http_header.h"
#include "log.h"
#include "plugin.h"
#include "request.h"
}

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "AuthCookie.h"
#include "AuthSession.h"

namespace {
struct authConfig {
  unsigned int loglevel;
  const buffer* name;
  unsigned int override;
  const buffer* loginurl;
  const buffer* protecteddir;
};

struct authPluginData {
  PLUGIN_DATA;
  authConfig defaults;
  authConfig conf;
};

// Keys in this order: their index is the k_id lighttpd hands back.
enum { AUTH_KEY_LOGLEVEL, AUTH_KEY_NAME, AUTH_KEY_OVERRIDE, AUTH_KEY_LOGINURL, AUTH_KEY_PROTECTEDDIR };

std::string_view authView(const buffer* b) {
  return b && b->ptr ? std::string_view(b->ptr, buffer_clen(b)) : std::string_view();
}

void authMergeConfig(authConfig* conf, const config_plugin_value_t* cpv) {
  for (; cpv->k_id != -1; ++cpv) {
    switch (cpv->k_id) {
      case AUTH_KEY_LOGLEVEL: conf->loglevel = cpv->v.u; break;
      case AUTH_KEY_NAME: conf->name = cpv->v.b; break;
      case AUTH_KEY_OVERRIDE: conf->override = cpv->v.u; break;
      case AUTH_KEY_LOGINURL: conf->loginurl = cpv->v.b; break;
      case AUTH_KEY_PROTECTEDDIR: conf->protecteddir = cpv->v.b; break;
      default: break;
    }
  }
}

// The global context first, then every conditional block that matches, in the file's order.
void authPatchConfig(request_st* r, authPluginData* p) {
  p->conf = p->defaults;
  for (int i = 1; i < p->nconfig; ++i)
    if (config_check_cond(r, static_cast<uint32_t>(p->cvlist[i].k_id)))
      authMergeConfig(&p->conf, p->cvlist + p->cvlist[i].v.u2[0]);
}

void *authInit() { return ck_calloc(1, sizeof(authPluginData)); }

handler_t authSetDefaults(server* srv, void* p_d) {
  static const config_plugin_keys_t cpk[] = {
      {CONST_STR_LEN("torvane-auth.loglevel"), T_CONFIG_INT, T_CONFIG_SCOPE_CONNECTION},
      {CONST_STR_LEN("torvane-auth.name"), T_CONFIG_STRING, T_CONFIG_SCOPE_CONNECTION},
      {CONST_STR_LEN("torvane-auth.override"), T_CONFIG_INT, T_CONFIG_SCOPE_CONNECTION},
      {CONST_STR_LEN("torvane-auth.loginurl"), T_CONFIG_STRING, T_CONFIG_SCOPE_CONNECTION},
      {CONST_STR_LEN("torvane-auth.protecteddir"), T_CONFIG_STRING, T_CONFIG_SCOPE_CONNECTION},
      {nullptr, 0, T_CONFIG_UNSET, T_CONFIG_SCOPE_UNSET}};
  auto* p = static_cast<authPluginData*>(p_d);
  if (!config_plugin_values_init(srv, p, cpk, "mod_torvane_auth")) return HANDLER_ERROR;
  // A longer cookie name would be cut when compared: refuse it instead of guarding the wrong cookie.
  for (int i = 0; i < p->nconfig; ++i) {
    if (!p->cvlist[i].v.u2[1]) continue;  // a context that sets none of the keys
    for (const config_plugin_value_t* cpv = p->cvlist + p->cvlist[i].v.u2[0]; cpv->k_id != -1; ++cpv) {
      if (cpv->k_id == AUTH_KEY_NAME && authView(cpv->v.b).size() > AUTHCOOKIE_NAME_MAX) {
        log_error(srv->errh, __FILE__, __LINE__, "torvane-auth.name longer than %zu characters",
                  AUTHCOOKIE_NAME_MAX);
        return HANDLER_ERROR;
      }
    }
  }
  p->defaults.loglevel = 1;
  p->defaults.override = 2;
  if (p->nconfig > 0 && p->cvlist->v.u2[1]) authMergeConfig(&p->defaults, p->cvlist + p->cvlist->v.u2[0]);
  return HANDLER_GO_ON;
}

struct authTrace {
  request_st* r;
  const char* text;
};

void authSeen(void* ctx, std::string_view at) {
  auto* t = static_cast<authTrace*>(ctx);
  log_error(t->r->conf.errh, __FILE__, __LINE__, "%s %.*s", t->text, static_cast<int>(at.size()), at.data());
}

// The session cookie, or 0 when the request has none.
const buffer* authCookieHeader(request_st* r) {
  return http_header_request_get(r, HTTP_HEADER_COOKIE, CONST_STR_LEN("Cookie"));
}

handler_t authRedirect(request_st* r, const authConfig& c) {
  const bool verbose = c.loglevel > 3;
  if (authView(c.loginurl).empty()) {
    // Guarding without a login page to send people to: refuse rather than let the page out.
    if (verbose) log_error(r->conf.errh, __FILE__, __LINE__, "endauth - refusing: no login url");
    r->http_status = 403;
    r->handler_module = nullptr;
    return HANDLER_FINISHED;
  }
  if (verbose) log_error(r->conf.errh, __FILE__, __LINE__, "endauth - redirecting: %s", c.loginurl->ptr);
  http_header_response_set(r, HTTP_HEADER_LOCATION, CONST_STR_LEN("Location"), BUF_PTR_LEN(c.loginurl));
  r->http_status = 307;
  r->handler_module = nullptr;
  r->resp_body_finished = 1;
  return HANDLER_FINISHED;
}

handler_t authAccessCheck(request_st* r, void* p_d) {
  auto* p = static_cast<authPluginData*>(p_d);
  authPatchConfig(r, p);
  const authConfig c = p->conf;
  const bool verbose = c.loglevel > 3;
  if (verbose) log_error(r->conf.errh, __FILE__, __LINE__, "handle uri %s %s", r->target.ptr, r->uri.path.ptr);
  const std::string_view name = authView(c.name);
  if (name.empty()) return HANDLER_GO_ON;

  const buffer* cookie = authCookieHeader(r);
  if (!cookie) return authRedirect(r, c);
  if (verbose) {
    log_error(r->conf.errh, __FILE__, __LINE__, "parsing cookie: %s", cookie->ptr);
    log_error(r->conf.errh, __FILE__, __LINE__, "parsing for key: %s", c.name->ptr);
    log_error(r->conf.errh, __FILE__, __LINE__, "in buf: %s", cookie->ptr);
  }
  authTrace trace{r, "checking cookie entry:"};
  std::string value;
  if (!AuthCookie_Find(authView(cookie), name, &value, verbose ? authSeen : nullptr, &trace))
    return authRedirect(r, c);
  if (verbose) log_error(r->conf.errh, __FILE__, __LINE__, "cookie-length: %zu", value.size());
  if (value.size() > AUTHSESSION_ID_MAX) {
    if (verbose) log_error(r->conf.errh, __FILE__, __LINE__, "cookie to long, max length: %d", AUTHSESSION_ID_MAX);
    return authRedirect(r, c);
  }

  uint32_t status = 0, level = 0;
  int rc = AuthSession_Check(value.c_str(), r->con->dst_addr_buf.ptr, &status, &level);
  if (rc == AUTHSESSION_NO_MEMORY) {
    log_error(r->conf.errh, __FILE__, __LINE__, "unable to allocate memory for ABuff.");
    return authRedirect(r, c);
  }
  if (verbose) log_error(r->conf.errh, __FILE__, __LINE__, "ask and wait status: %d %u", rc, status);
  const uint32_t needed = AuthSession_PathLevel(authView(&r->uri.path));
  if (rc == 0 && status == 200 && level < needed) {
    if (verbose) log_error(r->conf.errh, __FILE__, __LINE__, "session level %u below %u", level, needed);
    return authRedirect(r, c);
  }
  if (rc == 0 && status == 200) {
    if (verbose) log_error(r->conf.errh, __FILE__, __LINE__, "user has a valid cookie");
    return HANDLER_GO_ON;
  }
  if (verbose) log_error(r->conf.errh, __FILE__, __LINE__, "unrecognied cookie %s", value.c_str());
  return authRedirect(r, c);
}

handler_t authActivity(request_st* r, void* p_d) {
  auto* p = static_cast<authPluginData*>(p_d);
  authPatchConfig(r, p);
  const authConfig c = p->conf;
  const bool verbose = c.loglevel > 3;
  if (verbose) log_error(r->conf.errh, __FILE__, __LINE__, "Chunk: start");
  const std::string_view name = authView(c.name);
  if (name.empty()) {
    if (verbose) log_error(r->conf.errh, __FILE__, __LINE__, "Chunk: not enabled");
    return HANDLER_GO_ON;
  }
  const buffer* cookie = authCookieHeader(r);
  if (!cookie) {
    if (verbose) log_error(r->conf.errh, __FILE__, __LINE__, "Chunk: no cookie");
    return HANDLER_GO_ON;
  }
  if (verbose) {
    log_error(r->conf.errh, __FILE__, __LINE__, "Chunk: parsing for key: %s", c.name->ptr);
    log_error(r->conf.errh, __FILE__, __LINE__, "Chunk: in buf: %s", cookie->ptr);
  }
  std::string value;
  if (!AuthCookie_Find(authView(cookie), name, &value)) {
    if (verbose) log_error(r->conf.errh, __FILE__, __LINE__, "Chunk: no cookie found");
    return HANDLER_GO_ON;
  }
  if (value.size() > AUTHSESSION_ID_MAX) {
    if (verbose)
      log_error(r->conf.errh, __FILE__, __LINE__, "Chunk: cookie to long, max length: %d", AUTHSESSION_ID_MAX);
    return HANDLER_GO_ON;
  }

  uint32_t status = 0;
  int rc = AuthSession_Activity(value.c_str(), r->con->dst_addr_buf.ptr, &status);
  if (rc == AUTHSESSION_NO_MEMORY) {
    if (verbose) log_error(r->conf.errh, __FILE__, __LINE__, "Chunk: failed to calloc ABuff");
  } else if (rc != 0) {
    if (verbose) log_error(r->conf.errh, __FILE__, __LINE__, "Chunk: AskandWait failed. %d", rc);
  } else if (status != 200) {
    if (verbose) log_error(r->conf.errh, __FILE__, __LINE__, "Chunk: Wrong answer from parbank: %d %u", rc, status);
  }
  // A main program that did not answer in time is not asked a second time for this request.
  if (rc != 408) {
    if (AuthSession_Check(value.c_str(), r->con->dst_addr_buf.ptr, &status) == AUTHSESSION_NO_MEMORY && verbose)
      log_error(r->conf.errh, __FILE__, __LINE__, "Chunk: failed to calloc ABuff in check");
  }
  if (verbose) log_error(r->conf.errh, __FILE__, __LINE__, "Chunk: end");
  return HANDLER_GO_ON;
}
}  // namespace

extern "C" __attribute__((visibility("default"))) int mod_torvane_auth_plugin_init(plugin* p);

extern "C" int mod_torvane_auth_plugin_init(plugin* p) {
  p->version = LIGHTTPD_VERSION_ID;
  p->name = "torvane_auth";
  p->init = authInit;
  p->set_defaults = authSetDefaults;
  // No cleanup: lighttpd frees the plug-in data and the configuration values it parsed itself.
  // The check runs when the clean URL is known, before any handler (FastCGI or static file) is
  // chosen; the activity hook runs right after it, on every request the check let through.
  p->handle_uri_clean = authAccessCheck;
  p->handle_docroot = authActivity;
  return 0;
}
