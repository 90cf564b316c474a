// Sign-in: the local administrator account, sessions held in memory with
// their cookie, throttling of failed sign-ins per client address, the guard
// in front of the API, and the routes under /api/auth/.
//
// Thread-safety: one lock guards the session and failure tables; it is never
// held while a password is hashed or a request waits.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <httplib.h>

#include "common/error.h"
#include "server/dsm.h"
#include "server/http.h"
#include "state/records.h"
#include "state/store.h"

namespace tnvk {

inline constexpr int kPasswordIterations = 210000;
inline constexpr size_t kMinPassword = 8;

// PBKDF2-HMAC-SHA-256 of the password with the raw salt, as 64 hex digits.
std::string hashPassword(std::string_view password, std::string_view salt);
// Compares the derived key with the stored one over its whole length; an
// undecodable salt fails.
bool checkPassword(const Account& a, std::string_view password);
// Applies the account rules and makes a salt and hash.
Result<Account> newAccount(std::string_view username, std::string_view password, int64_t now);

// Bodies of the sign-in routes.
struct Credentials {
  std::string username, password;
  std::string code;  // set-up only: the set-up code, when the server asks for one
};
struct AccountChange {
  std::string current, username, password;
};
struct LoginRequired {
  bool required = false;
  std::string current;
};
Result<> fromJSON(const JSON& j, Credentials& v);
Result<> fromJSON(const JSON& j, AccountChange& v);
Result<> fromJSON(const JSON& j, LoginRequired& v);

class Auth {
 public:
  using Clock = std::chrono::steady_clock;
  struct Options {
    std::function<Clock::time_point()> now;  // tests move the clock
    std::chrono::milliseconds failure_pause{400};
    // Test hook, told of each sign-in attempt's turn: "wait" when it must
    // wait for attempts of its address in flight (called once, with the
    // table lock held: it must not call back), "check" right before its
    // password is checked.
    std::function<void(std::string_view event)> on_attempt;
    // DSM's authentication program; empty or a path where no file exists
    // turns DSM single sign-on off.
    std::string dsm_auth_program;
    // The command that lists a user's groups (tests put a stand-in here).
    std::string id_program = "id";
    std::chrono::milliseconds dsm_limit{5000};
  };

  // cgi_secret: the bridge's shared secret, empty when there is none.
  Auth(Store& store, std::string cgi_secret, Options opts);
  Auth(Store& store, std::string cgi_secret) : Auth(store, std::move(cgi_secret), Options()) {}

  void registerRoutes(Router& r);

  // The API guard: true when the request may go on; otherwise it has been
  // answered with 401.
  bool guard(const httplib::Request& req, httplib::Response& res);

  // The principal of a request ("admin", "dsm:alice"), or empty.
  std::string currentUser(const httplib::Request& req);
  // The client address for throttling and logs. Forwarding headers count only
  // on requests that carry the bridge's secret; others are judged by their
  // socket's peer address, so a client cannot dodge the lock-out by
  // inventing headers.
  std::string clientIP(const httplib::Request& req) const;

  // The request came through the sign-on bridge with the right secret.
  bool viaDSM(const httplib::Request& req) const;
  // With sign-in switched off, the principal the bridge vouches for; else empty.
  std::string dsmPrincipal(const httplib::Request& req) const;
  // The DSM user whose DSM session the request carries, as DSM's
  // authentication program names it; empty when there is none. Answers are
  // kept for a minute per cookie text and client address; a program that
  // does not answer within the limit is killed and nothing is kept.
  std::string dsmUser(const httplib::Request& req);

  static constexpr std::chrono::hours kSessionLife{12};

 private:
  struct Session {
    std::string user;
    Clock::time_point expires;
  };
  struct Failure {
    int count = 0;
    Clock::time_point until;
    Clock::time_point last;
    int in_flight = 0;  // sign-in attempts of the address whose check runs
  };
  enum class Outcome { kNone, kFailed, kSucceeded };

  std::string sessionUser(const httplib::Request& req);
  Result<std::string> newSession(const std::string& user);
  void endSession(const std::string& token);
  void endAllSessions();
  // Remaining lock-out for the address, or nullopt.
  std::optional<std::chrono::nanoseconds> throttled(const std::string& ip);
  // Takes a turn to check a sign-in password for the address, before the
  // slow hash: an address has at most as many checks in flight as failures
  // it may still have before its lock-out (at least one), so parallel
  // guesses cannot all be checked before the first of them is counted.
  // Waits while the turns are taken; returns the remaining lock-out instead
  // of a turn when one is in force, also one that began while it waited.
  std::optional<std::chrono::nanoseconds> reserveAttempt(const std::string& ip);
  // Gives the turn back with the attempt's outcome.
  void endAttempt(const std::string& ip, Outcome outcome);
  void noteFailure(const std::string& ip);
  void noteFailureLocked(const std::string& ip);
  void setSessionCookie(const httplib::Request& req, httplib::Response& res,
                        const std::string& token);
  void deleteSessionCookie(const httplib::Request& req, httplib::Response& res);
  Clock::time_point now() const { return opts_.now(); }

  // Set-up needs the code of the store's set-up code file (also when that
  // file cannot be read).
  bool setupCodeRequired() const;
  void status(Call& c);
  void setup(Call& c);
  void login(Call& c);
  void logout(Call& c);
  void changeAccount(Call& c);
  void loginRequired(Call& c);

  Store& store_;
  const std::string cgi_secret_;
  Options opts_;

  std::mutex mu_;                  // guards sessions_ and failures_
  std::condition_variable turns_;  // an attempt ended: waiting ones look again
  std::map<std::string, Session> sessions_;
  std::map<std::string, Failure> failures_;
  DSMSessionCache dsm_sessions_;  // has its own lock
};

// The first cookie of that name in the request, or nullopt.
std::optional<std::string> requestCookie(const httplib::Request& req, std::string_view name);

}  // namespace tnvk
