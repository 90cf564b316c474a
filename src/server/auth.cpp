/*
 * Carries out sign-in for the API: accounts stored as PBKDF2 hashes, random session tokens held in
 * an in-memory table and sent as a cookie, and a per-address failure table that locks out repeated
 * wrong passwords or set-up codes. A request's principal comes first from its session cookie; with
 * sign-in switched off, it can also come from the user the bridge names when the request carries
 * the shared secret. Login and set-up take a turn from reserveAttempt before their check and give
 * it back through endAttempt, which counts the outcome and wakes waiting attempts. The mutex mu_
 * guards both tables, while accounts, settings and the set-up code live in the store.
 */
#include "server/auth.h"

#include <cctype>
#include <thread>

#include "common/crypto.h"
#include "common/log.h"
#include "common/text.h"
#include "server/config.h"

namespace tnvk {

namespace {

constexpr std::string_view kCookie = "tnvk_session";
// Expired sessions are swept in bulk only when a new session pushes the table past this size;
// between sweeps, sessionUser drops each expired session when it is presented.
constexpr size_t kSessionSweepAt = 64;
// noteFailureLocked sweeps quiet addresses only once the failure table holds at least this many
// entries.
constexpr size_t kFailureSweepAt = 1024;
constexpr std::chrono::hours kFailureForget{24};
// Failures from one address before its sign-ins are refused for a while.
constexpr int kLockoutAfter = 5;

// Any one of these characters in a bridge-given name replaces the whole name with the fixed
// fallback.
bool badNameChar(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ':' || c == '<' || c == '>';
}

// "dsm:" plus a usable DSM name, else "dsm:DSM user".
std::string dsmName(std::string_view raw) {
  // For example, "  alice " gives "dsm:alice", while "a<b" or a blank name gives "dsm:DSM user".
  std::string_view name = trimSpace(raw);
  bool ok = !name.empty();
  for (char c : name) ok = ok && !badNameChar(c);
  return ok ? "dsm:" + std::string(name) : "dsm:DSM user";
}

bool isDSMPrincipal(const std::string& p) {
  // Account names can never carry this prefix, because newAccount refuses colons.
  return p.starts_with("dsm:");
}

// A set-up code as typed: case, blanks and hyphens do not matter.
std::string codeKey(std::string_view code) {
  std::string out;
  for (char ch : code) {
    // Only letters and digits are kept, lower-cased, so "AB-12" and "ab12" give the same key.
    if (std::isalnum(static_cast<unsigned char>(ch))) {
      out += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    }
  }
  return out;
}

}  // namespace

Result<> fromJSON(const JSON& j, Credentials& v) {
  JSONIn in(j);
  in.get("username", v.username);
  in.get("password", v.password);
  in.get("code", v.code);
  return in.done();
}

Result<> fromJSON(const JSON& j, AccountChange& v) {
  JSONIn in(j);
  in.get("current", v.current);
  in.get("username", v.username);
  in.get("password", v.password);
  return in.done();
}

Result<> fromJSON(const JSON& j, LoginRequired& v) {
  JSONIn in(j);
  in.get("required", v.required);
  in.get("current", v.current);
  return in.done();
}

std::string hashPassword(std::string_view password, std::string_view salt) {
  // Derives a 32-byte key in kPasswordIterations rounds and hex-encodes it to 64 characters, the
  // form kept in Account::hash.
  return hexEncode(pbkdf2Sha256(password, salt, kPasswordIterations, 32));
}

bool checkPassword(const Account& a, std::string_view password) {
  auto salt = hexDecode(a.salt);
  // The stored salt is hex; a salt that does not decode fails the check before any hashing.
  if (!salt) return false;
  return constantTimeEqual(hashPassword(password, *salt), a.hash);
}

Result<Account> newAccount(std::string_view username, std::string_view password, int64_t now) {
  // The name is trimmed before the checks and stored trimmed, so "  admin\t" becomes "admin".
  // After trimming it must be 1 to 64 bytes with no blank, tab, line break or colon.
  std::string_view name = trimSpace(username);
  bool ok = !name.empty() && name.size() <= 64;
  for (char c : name) ok = ok && c != ' ' && c != '\t' && c != '\r' && c != '\n' && c != ':';
  if (!ok) return err("choose a username without spaces or colons");
  // The password is neither trimmed nor checked for content; only its byte length counts.
  if (password.size() < kMinPassword) {
    return errf("the password needs at least {} characters", kMinPassword);
  }
  // A fresh 16-byte random salt for each account; a failure of the random source is returned as
  // the error.
  std::string salt = TNVK_TRY(randomBytes(16));
  return Account{std::string(name), hexEncode(salt), hashPassword(password, salt), now};
}

std::optional<std::string> requestCookie(const httplib::Request& req, std::string_view name) {
  // Every Cookie header is searched, each split on ';'. Names and values are trimmed and a
  // double-quoted value is unquoted. The first matching name wins, even when its value is empty.
  auto range = req.headers.equal_range("Cookie");
  for (auto it = range.first; it != range.second; ++it) {
    for (const std::string& part : splitString(it->second, ';')) {
      std::string_view kv = trimSpace(part);
      size_t eq = kv.find('=');
      if (eq == std::string_view::npos) continue;
      if (trimSpace(kv.substr(0, eq)) != name) continue;
      std::string_view v = trimSpace(kv.substr(eq + 1));
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      return std::string(v);
    }
  }
  return std::nullopt;
}

Auth::Auth(Store& store, std::string cgi_secret, Options opts)
    : store_(store), cgi_secret_(std::move(cgi_secret)), opts_(std::move(opts)) {
  // now() always calls opts_.now, so a steady-clock default is put in when no clock is injected.
  if (!opts_.now) opts_.now = [] { return Clock::now(); };
}

void Auth::registerRoutes(Router& r) {
  r.add("GET", "/api/auth/status", [this](Call& c) { status(c); });
  r.add("POST", "/api/auth/setup", [this](Call& c) { setup(c); });
  r.add("POST", "/api/auth/login", [this](Call& c) { login(c); });
  r.add("POST", "/api/auth/logout", [this](Call& c) { logout(c); });
  r.add("POST", "/api/auth/account", [this](Call& c) { changeAccount(c); });
  r.add("POST", "/api/auth/login-required", [this](Call& c) { loginRequired(c); });
}

// ---- who is asking ----

bool Auth::viaDSM(const httplib::Request& req) const {
  // Without a configured secret no request counts as bridged. Otherwise the header must match the
  // secret, compared in time that does not depend on where the two differ.
  if (cgi_secret_.empty() || !req.has_header("X-TNVK-CGI")) return false;
  return constantTimeEqual(req.get_header_value("X-TNVK-CGI"), cgi_secret_);
}

std::string Auth::dsmPrincipal(const httplib::Request& req) const {
  // The bridge vouches for a user only while sign-in is switched off in the settings; with sign-in
  // on, bridged requests still need a session.
  if (!store_.settings().login_disabled || !viaDSM(req)) return {};
  return dsmName(req.get_header_value("X-TNVK-DSM-User"));
}

std::string Auth::clientIP(const httplib::Request& req) const {
  if (viaDSM(req)) {
    std::string fwd = req.get_header_value("X-Forwarded-For");
    std::string_view first = trimSpace(std::string_view(fwd).substr(0, fwd.find(',')));
    if (!first.empty()) return std::string(first);
    std::string real = req.get_header_value("X-Real-IP");
    if (!real.empty()) return real;
  }
  return req.remote_addr;
}

std::string Auth::sessionUser(const httplib::Request& req) {
  auto token = requestCookie(req, kCookie);
  if (!token || token->empty()) return {};
  std::lock_guard lock(mu_);
  auto it = sessions_.find(*token);
  if (it == sessions_.end()) return {};
  // An expired session is erased when it is presented, so it stays refused even if the clock later
  // reads an earlier time.
  if (now() >= it->second.expires) {
    sessions_.erase(it);
    return {};
  }
  // Each use moves the expiry to now plus kSessionLife, so only 12 idle hours end a session.
  it->second.expires = now() + kSessionLife;
  return it->second.user;
}

std::string Auth::currentUser(const httplib::Request& req) {
  // A valid session cookie takes precedence over the bridge's principal.
  if (std::string u = sessionUser(req); !u.empty()) return u;
  if (std::string p = dsmPrincipal(req); !p.empty()) return p;
  // A DSM administrator's own DSM session is the third way in; it needs the
  // DSM session check, which this build does not have (see dsmUser).
  return {};
}

bool Auth::guard(const httplib::Request& req, httplib::Response& res) {
  // Until an account exists every guarded request is refused, bridged ones included.
  if (store_.accounts().empty()) {
    fail(res, 401, "create the administrator account first");
    return false;
  }
  if (!currentUser(req).empty()) return true;
  fail(res, 401, "sign in required");
  return false;
}

// ---- sessions ----

Result<std::string> Auth::newSession(const std::string& user) {
  // The random token is both the cookie value and the key in sessions_.
  std::string token = TNVK_TRY(randomHex(32));
  std::lock_guard lock(mu_);
  sessions_[token] = Session{user, now() + kSessionLife};
  // When the table passes kSessionSweepAt entries, every expired entry is erased in one pass,
  // while the lock is still held.
  if (sessions_.size() > kSessionSweepAt) {
    auto t = now();
    std::erase_if(sessions_, [&](const auto& e) { return t >= e.second.expires; });
  }
  return token;
}

void Auth::endSession(const std::string& token) {
  std::lock_guard lock(mu_);
  sessions_.erase(token);
}

void Auth::endAllSessions() {
  std::lock_guard lock(mu_);
  sessions_.clear();
}

namespace {
bool secureRequest(const httplib::Request& req) {
  // Compared ignoring case, so "HTTPS" also earns the Secure attribute.
  return equalFold(req.get_header_value("X-Forwarded-Proto"), "https");
}
}  // namespace

void Auth::setSessionCookie(const httplib::Request& req, httplib::Response& res,
                            const std::string& token) {
  // Max-Age 43200 s equals the 12 hours of kSessionLife; the server-side expiry still slides with
  // each use.
  res.set_header("Set-Cookie", fmt::format("{}={}; Path=/; Max-Age=43200; HttpOnly{}; SameSite=Lax",
                                           kCookie, token, secureRequest(req) ? "; Secure" : ""));
}

void Auth::deleteSessionCookie(const httplib::Request& req, httplib::Response& res) {
  // Max-Age=0 with the same path tells the browser to drop the cookie.
  res.set_header("Set-Cookie", fmt::format("{}=; Path=/; Max-Age=0; HttpOnly{}; SameSite=Lax",
                                           kCookie, secureRequest(req) ? "; Secure" : ""));
}

// ---- throttling ----

std::optional<std::chrono::nanoseconds> Auth::throttled(const std::string& ip) {
  std::lock_guard lock(mu_);
  // Only looks the address up: an address with no entry is not throttled, and no entry is created.
  auto it = failures_.find(ip);
  if (it == failures_.end()) return std::nullopt;
  auto t = now();
  if (t < it->second.until) return it->second.until - t;
  return std::nullopt;
}

std::optional<std::chrono::nanoseconds> Auth::reserveAttempt(const std::string& ip) {
  std::unique_lock lock(mu_);
  bool told = false;
  for (;;) {
    auto t = now();
    // operator[] creates the entry if it is absent; endAttempt erases it again once count and
    // in_flight are both zero.
    Failure& f = failures_[ip];
    if (t < f.until) return f.until - t;
    // Turns allowed equal the failures still left before lock-out, with a minimum of one. With
    // count 0, five checks may run at once; with count 4, only one; after a lock-out passes, one
    // per window.
    if (f.in_flight < std::max(1, kLockoutAfter - f.count)) {
      ++f.in_flight;
      return std::nullopt;
    }
    // The hook runs with mu_ held, and only once per attempt however often the loop wakes.
    if (!told && opts_.on_attempt) opts_.on_attempt("wait");
    told = true;
    // wait releases mu_; endAttempt's notify_all wakes every waiter to recheck the lock-out and
    // the free turns.
    turns_.wait(lock);
  }
}

void Auth::endAttempt(const std::string& ip, Outcome outcome) {
  std::lock_guard lock(mu_);
  auto it = failures_.find(ip);
  if (it != failures_.end()) --it->second.in_flight;
  // kNone only gives the turn back, neither counting a failure nor resetting the count.
  if (outcome == Outcome::kFailed) {
    noteFailureLocked(ip);
  } else if (outcome == Outcome::kSucceeded) {
    // A success clears both the count and any lock-out, so the next failure starts again from one.
    failures_[ip].count = 0;
    failures_[ip].until = {};
  }
  it = failures_.find(ip);
  // An entry with no failures and no checks in flight is dropped, so the table keeps only
  // addresses with something to remember.
  if (it != failures_.end() && it->second.count == 0 && it->second.in_flight == 0) {
    failures_.erase(it);
  }
  turns_.notify_all();
}

void Auth::noteFailure(const std::string& ip) {
  std::lock_guard lock(mu_);
  noteFailureLocked(ip);
}

void Auth::noteFailureLocked(const std::string& ip) {
  auto t = now();
  auto mine = failures_.find(ip);
  // The sweep runs only once the table has reached kFailureSweepAt and the calling address has no
  // entry or no counted failure yet.
  if (failures_.size() >= kFailureSweepAt && (mine == failures_.end() || mine->second.count == 0)) {
    // Forget addresses that are not locked out and have been quiet for a day,
    // so that the table cannot grow without end.
    std::erase_if(failures_, [&](const auto& e) {
      return t >= e.second.until && t - e.second.last > kFailureForget && e.second.in_flight == 0;
    });
  }
  Failure& f = failures_[ip];
  f.count++;
  f.last = t;
  if (f.count >= kLockoutAfter) {
    // From the fifth failure the lock-out doubles: 30 s, 60 s, 120 s, and so on. At the tenth
    // failure 30<<5 is 960, so the 600 s cap applies from then on.
    int doublings = std::min(f.count - kLockoutAfter, 5);
    auto lock_for = std::chrono::seconds(std::min(30 << doublings, 600));
    f.until = t + lock_for;
  }
}

// ---- routes ----

void Auth::status(Call& c) {
  std::string user = currentUser(c.req);
  auto accounts = store_.accounts();
  JSON j = JSON::object();
  j["version"] = kVersion;
  j["setup_required"] = accounts.empty();
  j["authenticated"] = !user.empty();
  j["user"] = user;
  // The stored account's name is reported to any signed-in principal, a bridge user included.
  j["account"] = !user.empty() && !accounts.empty() ? accounts.front().username : "";
  j["login_disabled"] = store_.settings().login_disabled;
  j["via_dsm"] = viaDSM(c.req);
  j["password_reset"] = isDSMPrincipal(user);
  // The set-up code is reported as needed only while no account exists.
  j["setup_code"] = accounts.empty() && setupCodeRequired();
  writeJSON(c.res, 200, j);
}

bool Auth::setupCodeRequired() const {
  auto code = store_.setupCode();
  // An error reading the code counts as needing one; otherwise a code is needed only when one is
  // present.
  return !code || code->has_value();
}

void Auth::setup(Call& c) {
  if (!store_.accounts().empty()) {
    return fail(c.res, 403, "an administrator account already exists; sign in instead");
  }
  std::string ip = clientIP(c.req);
  // A locked-out address is refused before its body is read.
  if (auto left = throttled(ip)) {
    auto secs = std::chrono::round<std::chrono::seconds>(*left);
    return fail(c.res, 429,
                fmt::format("too many failed attempts; try again in {}", durationText(secs)));
  }
  Credentials body;
  if (!readJSON(c, body)) return;
  // After the state file was set aside, only someone who can read the
  // set-up code on the NAS may create the account; wrong codes count as
  // failed sign-ins of the address.
  auto code = store_.setupCode();
  if (!code) return fail(c.res, 500, code.error().message());
  if (code->has_value()) {
    // The code check takes a turn like a sign-in, so five wrong codes mean the sixth try gets 429
    // for 30 s.
    if (auto left = reserveAttempt(ip)) {
      auto secs = std::chrono::round<std::chrono::seconds>(*left);
      return fail(c.res, 429,
                  fmt::format("too many failed attempts; try again in {}", durationText(secs)));
    }
    bool right = constantTimeEqual(codeKey(body.code), codeKey(**code));
    // The turn is given back right after the cheap comparison; a right code clears the address's
    // failures.
    endAttempt(ip, right ? Outcome::kSucceeded : Outcome::kFailed);
    if (!right) {
      // Only wrong tries pause, by failure_pause (400 ms by default).
      std::this_thread::sleep_for(opts_.failure_pause);
      return fail(
          c.res, 403,
          fmt::format("enter the set-up code from the file {} on the NAS", store_.setupCodePath()));
    }
  }
  auto acct = newAccount(body.username, body.password, nowUnix());
  if (!acct) return fail(c.res, 400, acct.error().message());
  // A conflict from the store is answered like the check at the top, with 403.
  if (auto r = store_.addFirstAccount(*acct); !r) {
    if (r.error().is(ErrorKind::kConflict)) {
      return fail(c.res, 403, "an administrator account already exists; sign in instead");
    }
    return fail(c.res, 500, r.error().message());
  }
  logf("administrator account {} created from {}", quote(acct->username), ip);
  // The code is removed only after the account is stored; if removal fails, it is logged and
  // set-up still succeeds.
  if (code->has_value()) {
    if (auto r = store_.clearSetupCode(); !r) {
      logf("WARNING: cannot remove the set-up code: {}", r.error().message());
    }
  }
  // Set-up signs the new administrator in at once.
  auto token = newSession(acct->username);
  if (!token) return fail(c.res, 500, token.error().message());
  setSessionCookie(c.req, c.res, *token);
  JSON j = JSON::object();
  j["user"] = acct->username;
  writeJSON(c.res, 200, j);
}

void Auth::login(Call& c) {
  std::string ip = clientIP(c.req);
  if (auto left = throttled(ip)) {
    auto secs = std::chrono::round<std::chrono::seconds>(*left);
    return fail(c.res, 429,
                fmt::format("too many failed attempts; try again in {}", durationText(secs)));
  }
  Credentials body;
  if (!readJSON(c, body)) return;
  // A 409 with a machine-readable code, so the page can switch to set-up instead of showing a
  // sign-in error.
  if (store_.accounts().empty()) {
    JSON j = JSON::object();
    j["code"] = "setup_required";
    j["detail"] = "No administrator account exists yet - create one first (reload the page).";
    return writeJSON(c.res, 409, j);
  }
  // Trimmed the same way as names at set-up, so " admin " finds "admin".
  std::string name(trimSpace(body.username));
  if (auto left = reserveAttempt(ip)) {
    auto secs = std::chrono::round<std::chrono::seconds>(*left);
    return fail(c.res, 429,
                fmt::format("too many failed attempts; try again in {}", durationText(secs)));
  }
  // The turn is given back on every way out; a check that ran counts.
  Outcome outcome = Outcome::kNone;
  // The destructor returns the turn with whatever outcome is set by then: kNone on an early exit,
  // so it is not counted.
  struct Turn {
    Auth& auth;
    const std::string& ip;
    Outcome& outcome;
    ~Turn() { auth.endAttempt(ip, outcome); }
  };
  // Held in an optional so that reset() can return the turn and count the outcome before the pause
  // and the session are made.
  std::optional<Turn> turn(std::in_place, *this, ip, outcome);
  if (opts_.on_attempt) opts_.on_attempt("check");
  auto acct = store_.account(name);
  bool ok;
  if (acct) {
    ok = checkPassword(*acct, body.password);
  } else {
    // Spend the same work as for a real account, so the answer's timing does
    // not tell which names exist.
    Account dummy{"", std::string(32, '0'), std::string(64, '0'), 0};
    (void)checkPassword(dummy, body.password);
    ok = false;
  }
  outcome = ok ? Outcome::kSucceeded : Outcome::kFailed;
  // The failure is counted, and waiting attempts are woken, before this request sleeps.
  turn.reset();
  if (!ok) {
    std::this_thread::sleep_for(opts_.failure_pause);
    return fail(c.res, 401, "wrong username or password");
  }
  // acct is set here, because ok is true only when the account was found.
  auto token = newSession(acct->username);
  if (!token) return fail(c.res, 500, token.error().message());
  setSessionCookie(c.req, c.res, *token);
  JSON j = JSON::object();
  j["user"] = acct->username;
  writeJSON(c.res, 200, j);
}

void Auth::logout(Call& c) {
  // The server-side session ends only if a cookie is sent. The cookie is cleared and 200 answered
  // either way.
  if (auto token = requestCookie(c.req, kCookie); token && !token->empty()) endSession(*token);
  deleteSessionCookie(c.req, c.res);
  writeJSON(c.res, 200, okJSON());
}

void Auth::changeAccount(Call& c) {
  std::string principal = currentUser(c.req);
  if (principal.empty()) return fail(c.res, 401, "sign in required");
  AccountChange body;
  if (!readJSON(c, body)) return;
  auto accounts = store_.accounts();
  if (accounts.empty()) return fail(c.res, 403, "no account exists");
  const bool dsm = isDSMPrincipal(principal);
  Account acct;
  if (dsm) {
    // A bridge principal acts on the first account without giving a password.
    acct = accounts.front();
  } else {
    auto a = store_.account(principal);
    if (!a) return fail(c.res, 403, "the current session's user no longer exists");
    // A wrong current password counts towards the address's lock-out, but unlike sign-in it takes
    // no turn and checks no existing lock-out.
    if (!checkPassword(*a, body.current)) {
      noteFailure(clientIP(c.req));
      return fail(c.res, 401, "current password is wrong");
    }
    acct = *a;
  }
  const std::string old_name = acct.username;
  std::string new_name(trimSpace(body.username));
  // An empty username means the name stays as it is.
  if (new_name.empty()) new_name = old_name;
  if (body.password.empty() && new_name == old_name) return fail(c.res, 400, "nothing to change");

  if (!body.password.empty()) {
    // newAccount is used only to apply the password rule and make a fresh salt and hash; the old
    // creation time is kept.
    auto fresh = newAccount(old_name, body.password, acct.created_at);
    if (!fresh) return fail(c.res, 400, fresh.error().message());
    acct.salt = fresh->salt;
    acct.hash = fresh->hash;
    // The password is saved before the rename, so a rename refused below leaves the new password
    // in place.
    if (auto r = store_.updateAccount(acct); !r) return fail(c.res, 500, r.error().message());
  }
  if (new_name != old_name) {
    // A throwaway 8-character password lets newAccount check only the new name against the rules.
    if (auto check = newAccount(new_name, "xxxxxxxx", 0); !check) {
      return fail(c.res, 400, check.error().message());
    }
    if (auto r = store_.renameAccount(old_name, new_name); !r) {
      return fail(c.res, 400, r.error().message());
    }
    // A rename ends every session, including those in other browsers. An account caller then gets
    // a fresh cookie under the new name; a bridge caller needs none.
    endAllSessions();
    if (!dsm) {
      auto token = newSession(new_name);
      if (!token) return fail(c.res, 500, token.error().message());
      setSessionCookie(c.req, c.res, *token);
    }
  }
  logf("account updated by {} (name {} -> {}, password changed: {})", principal, quote(old_name),
       quote(new_name), !body.password.empty());
  JSON j = okJSON();
  j["user"] = new_name;
  writeJSON(c.res, 200, j);
}

void Auth::loginRequired(Call& c) {
  std::string principal = currentUser(c.req);
  if (principal.empty()) return fail(c.res, 401, "sign in required");
  LoginRequired body;
  if (!readJSON(c, body)) return;
  // Switching sign-in off needs the bridge and, for an account principal, the current password;
  // switching it on needs only a signed-in principal.
  if (!body.required) {
    if (!viaDSM(c.req)) {
      return fail(c.res, 400, "sign-in can only be switched off when the app is opened from DSM");
    }
    if (!isDSMPrincipal(principal)) {
      auto a = store_.account(principal);
      if (!a || !checkPassword(*a, body.current)) {
        noteFailure(clientIP(c.req));
        return fail(c.res, 401, "current password is wrong");
      }
    }
  }
  // The change is made through a callback on the store's settings, and a failure to save is
  // answered with 500.
  if (auto r = store_.updateSettings([&](Settings& s) { s.login_disabled = !body.required; }); !r) {
    return fail(c.res, 500, r.error().message());
  }
  logf("sign-in required set to {} by {}", body.required, principal);
  writeJSON(c.res, 200, okJSON());
}

}  // namespace tnvk
