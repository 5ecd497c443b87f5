// The web routes of a shared listener with ,http: the page and its files,
// the WebSocket that joins the session, and with users= the login form and
// the cookie that a browser through it keeps.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <mutex>

#include "endpoint/share.h"
#include "os/clock.h"
#include "os/listener.h"
#include "os/resolve.h"
#include "web/assets.h"

namespace tool {
namespace share {
namespace {

const char kCookie[] = "comlink_session";

std::string form_value(const std::string& body, const std::string& name) {
    std::size_t at = 0;
    while (at <= body.size()) {
        std::size_t end = body.find('&', at);
        if (end == std::string::npos) end = body.size();
        std::string part = body.substr(at, end - at);
        at = end + 1;
        if (part.rfind(name + "=", 0) != 0) continue;
        std::string v;
        for (std::size_t i = name.size() + 1; i < part.size(); ++i) {
            char ch = part[i];
            if (ch == '+') {
                v += ' ';
            } else if (ch == '%' && i + 2 < part.size() &&
                       std::isxdigit(static_cast<unsigned char>(part[i + 1])) &&
                       std::isxdigit(static_cast<unsigned char>(part[i + 2]))) {
                v += static_cast<char>(std::stoi(part.substr(i + 1, 2), nullptr, 16));
                i += 2;
            } else {
                v += ch;
            }
        }
        return v;
    }
    return {};
}

}  // namespace

// Reads the request head that c has sent so far and answers it once it
// is whole; false when c is done with (answered and closing, or joined
// and its input read elsewhere).
bool hub::request_head(client* c) {
    web::request req;
    std::size_t used = 0;
    std::string why;
    web::parsed p = web::parse_request(c->head.data(), c->head.size(), req, used, why);
    if (p == web::parsed::incomplete) return true;
    if (p == web::parsed::bad) {
        std::fprintf(stderr, "comlink: %s sent a bad request: %s\n", c->peer.c_str(), why.c_str());
        answer(c, web::response(c->head.size() >= web::kMaxHead ? 431 : 400,
                                c->head.size() >= web::kMaxHead ? "Request Header Fields Too Large"
                                                                : "Bad Request",
                                "text/plain", why + "\n"));
        return false;
    }
    std::string rest = c->head.substr(used);
    if (req.method == "POST" && book_ && req.path == "/login") {
        // A login form: its body, whole, before it is answered.
        const std::string* cl = req.header("Content-Length");
        unsigned long len = 0;
        if (!cl || !parse_number(*cl, 0, kMaxForm, len)) {
            answer(c, web::response(cl ? 413 : 411, cl ? "Payload Too Large" : "Length Required",
                                    "text/plain", "a form of at most 4096 bytes\n"));
            return false;
        }
        if (rest.size() < len) return true;
        rest.resize(len);
    }
    c->head.clear();
    route(c, req, rest);
    return false;
}

// The user a request's cookie names, while its login lasts; empty when
// it has none.
std::string hub::cookie_user(const web::request& req) {
    const std::string* cookie = req.header("Cookie");
    if (!cookie) return {};
    std::string want = std::string(kCookie) + "=";
    std::size_t at = 0;
    while (at < cookie->size()) {
        std::size_t end = cookie->find(';', at);
        if (end == std::string::npos) end = cookie->size();
        std::string part = cookie->substr(at, end - at);
        part.erase(0, part.find_first_not_of(' '));
        at = end + 1;
        if (part.rfind(want, 0) != 0) continue;
        auto it = cookies_.find(part.substr(want.size()));
        if (it == cookies_.end()) continue;
        if (now_ms() >= it->second.until) {
            cookies_.erase(it);
            continue;
        }
        return it->second.user;
    }
    return {};
}

void hub::login_page(client* c, bool failed) {
    std::string body =
        "<!doctype html><html><head><meta charset=\"utf-8\"><title>comlink: log in</title>"
        "<style>body{font:16px sans-serif;margin:3em}input{display:block;margin:.3em 0 1em}"
        "</style></head><body><h1>comlink</h1>" +
        std::string(failed ? "<p id=\"failed\">Wrong name or password.</p>" : "") +
        "<form method=\"post\" action=\"/login\"><label>Name<input name=\"name\" "
        "autocomplete=\"username\" autofocus></label><label>Password<input "
        "name=\"password\" type=\"password\" autocomplete=\"current-password\"></label>"
        "<button type=\"submit\">Log in</button></form></body></html>\n";
    answer(c, web::response(200, "OK", "text/html; charset=utf-8", body,
                            "Cache-Control: no-store\r\nContent-Security-Policy: default-src "
                            "'self'; style-src 'unsafe-inline'; frame-ancestors 'none'\r\n"));
}

void hub::see_other(client* c, const std::string& where, const std::string& extra) {
    answer(c, web::response(303, "See Other", "text/plain", "see " + where + "\n",
                            "Location: " + where + "\r\n" + extra));
}

// POST /login: the form's name and password checked; a cookie for the
// browser that knew them, a growing delay for an address that did not.
void hub::login_post(client* c, const web::request& req, const std::string& host,
                     const std::string& body) {
    const std::string* origin = req.header("Origin");
    if (origin && *origin != scheme() + "://" + host) {
        answer(c, web::response(403, "Forbidden", "text/plain", "a login from another site\n"));
        return;
    }
    std::string addr = host_of(c->peer);
    long long now = now_ms(), again = 0;
    bool turn, first;
    {
        std::lock_guard<std::mutex> lk(book_->lock);
        turn = book_->delays.begin(addr, now, again, first);
    }
    if (first)
        std::fprintf(stderr,
                     "comlink: %s: logins from %s are held back: one attempt at a time, and "
                     "a growing delay after failures\n",
                     c->peer.c_str(), addr.c_str());
    if (!turn) {
        std::string wait = std::to_string(std::max(1LL, (again - now + 999) / 1000));
        answer(c, web::response(429, "Too Many Requests", "text/plain",
                                "failed logins from your address: wait " + wait + " s\n",
                                "Retry-After: " + wait + "\r\n"));
        return;
    }
    // Checked on the book's worker; the answer comes through the waker.
    auto check = std::make_shared<login_check>();
    check->addr = addr;
    check->name = form_value(body, "name");
    check->password = form_value(body, "password");
    check->wake = wake_;
    c->web_name = check->name;
    c->web_check = check;
    book_->submit(std::move(check));
}

// A login form's check answered: a cookie for the browser that knew the
// password, the form again for one that did not.
void hub::web_checked(client* c) {
    bool ok = c->web_check->ok;
    c->web_check.reset();
    if (c->r == role::closing) return;  // given up meanwhile
    const std::string& name = c->web_name;
    long long now = now_ms();
    if (!ok) {
        std::fprintf(stderr, "comlink: %s: failed login as '%s' (web)\n", c->peer.c_str(),
                     login::shown(name).c_str());
        see_other(c, "/login?failed");
        return;
    }
    std::fprintf(stderr, "comlink: %s: logged in as %s (web)\n", c->peer.c_str(), name.c_str());
    unsigned char raw[32];
    std::string token;
    if (!random_bytes(raw, sizeof raw)) {
        answer(c, web::response(500, "Internal Server Error", "text/plain", "no randomness\n"));
        return;
    }
    static const char hex[] = "0123456789abcdef";
    for (unsigned char b : raw) {
        token += hex[b >> 4];
        token += hex[b & 15];
    }
    if (cookies_.size() >= 1024) {  // the expired go, or else the oldest
        auto oldest = cookies_.begin();
        for (auto it = cookies_.begin(); it != cookies_.end();) {
            if (it->second.until <= now) {
                it = cookies_.erase(it);
                continue;
            }
            if (it->second.until < oldest->second.until) oldest = it;
            ++it;
        }
        if (cookies_.size() >= 1024) cookies_.erase(oldest);
    }
    cookies_[token] = session_cookie{name, now + kCookieMs};
    see_other(c, "/",
              "Set-Cookie: " + std::string(kCookie) + "=" + token + "; Path=/; HttpOnly" +
                  (tls_ ? "; Secure" : "") +
                  "; SameSite=Strict; Max-Age=" + std::to_string(kCookieMs / 1000) + "\r\n");
}

void hub::route(client* c, const web::request& req, const std::string& rest) {
    const std::string* host = req.header("Host");
    if (!host || host->empty()) {
        answer(c, web::response(400, "Bad Request", "text/plain", "no Host header\n"));
        return;
    }
    // On loopback, only names of loopback: a page of another site whose
    // name was pointed at this address reaches nothing.
    if (loopback_ && !web::loopback_host(*host)) {
        std::fprintf(stderr, "comlink: %s asked for host %s, not this listener's\n",
                     c->peer.c_str(), quoted(*host).c_str());
        answer(c, web::response(403, "Forbidden", "text/plain",
                                "this listener answers to its loopback address only\n"));
        return;
    }
    if (book_ && req.path == "/login") {
        if (req.method == "POST")
            login_post(c, req, *host, rest);
        else if (req.method == "GET")
            login_page(c, has_param(req.query, "failed"));
        else
            answer(c, web::response(405, "Method Not Allowed", "text/plain", "GET or POST\n",
                                    "Allow: GET, POST\r\n"));
        return;
    }
    if (req.method != "GET") {
        answer(c, web::response(405, "Method Not Allowed", "text/plain", "GET only\n",
                                "Allow: GET\r\n"));
        return;
    }
    if (book_) {
        std::string user = cookie_user(req);
        if (user.empty()) {
            if (req.path == "/" || req.path == "/index.html")
                see_other(c, "/login");
            else
                answer(c,
                       web::response(401, "Unauthorized", "text/plain", "log in first: /login\n"));
            return;
        }
        c->user = user;
    }
    if (req.path == "/ws") {
        upgrade(c, req, *host, rest);
        return;
    }
    const web::asset* a = web::find_asset(req.path);
    if (!a) {
        answer(c, web::response(404, "Not Found", "text/plain", "not found\n"));
        return;
    }
    std::string body(reinterpret_cast<const char*>(a->data), a->size);
    answer(c, web::response(200, "OK", a->type, body,
                            "Content-Security-Policy: default-src 'self'; style-src 'self' "
                            "'unsafe-inline'; frame-ancestors 'none'\r\n"));
}

void hub::upgrade(client* c, const web::request& req, const std::string& host,
                  const std::string& rest) {
    // A page of another site may open a socket here too; the browser
    // says whose page it is, and only this listener's own is let in.
    const std::string* origin = req.header("Origin");
    if (origin && *origin != scheme() + "://" + host) {
        std::fprintf(stderr, "comlink: %s refused: a WebSocket from the page of %s\n",
                     c->peer.c_str(), quoted(*origin).c_str());
        answer(c, web::response(403, "Forbidden", "text/plain",
                                "a WebSocket from another site's page\n"));
        return;
    }
    std::string accept, why;
    int status = 0;
    if (!web::upgrade_answer(req, accept, status, why)) {
        std::string reason = status == 405   ? "Method Not Allowed"
                             : status == 426 ? "Upgrade Required"
                                             : "Bad Request";
        answer(c, web::response(status, reason, "text/plain", why + "\n",
                                status == 426 ? "Sec-WebSocket-Version: 13\r\n" : ""));
        return;
    }
    std::string ok = web::upgrade_response(accept);
    c->own.insert(c->own.end(), ok.begin(), ok.end());
    leave_callers(c);
    become(c, role::web);
    if (!c->user.empty()) c->peer = c->user + "@" + c->peer;
    c->ws = std::make_unique<web::reader>(kMaxFrame, kMaxMessage);
    c->view = has_param(req.query, "view");
    if (std::string no = refusal(); !no.empty()) {
        std::fprintf(stderr, "comlink: %s turned away: %s\n", c->peer.c_str(), no.c_str());
        tell(c, no);
        close_web(c, web::close_try_later, no);
        return;
    }
    join(c);
    if (!c->dead && !rest.empty()) {
        c->ws->add(reinterpret_cast<const unsigned char*>(rest.data()), rest.size());
        if (messages(c)) flush(c);
    }
}

// A browser's messages; false when c is gone or closing.
bool hub::messages(client* c) {
    web::message m;
    while (c->ws->next(m)) {
        switch (m.op) {
            case web::op_binary: typing(c, m.data.data(), m.data.size()); break;
            case web::op_text:
                if (std::string(m.data.begin(), m.data.end()) == "take") {
                    if (c->writer || c->view || e_.share != share_policy::one)
                        tell(c, c->view     ? "this tab only views"
                                : c->writer ? "you write already"
                                            : "everyone writes");
                    else
                        take_over(c);
                }
                break;
            case web::op_ping:
                web::append_frame(web::op_pong, m.data.data(), m.data.size(), c->own);
                break;
            case web::op_pong: break;
            case web::op_close:
                // Its close answered with its own code, and it leaves.
                leave(c);
                close_web(c, m.code ? m.code : static_cast<unsigned short>(web::close_normal), "");
                return false;
            default: break;
        }
    }
    if (c->ws->error()) {
        std::fprintf(stderr, "comlink: %s closed: %s\n", c->peer.c_str(), c->ws->why().c_str());
        leave(c);
        close_web(c, c->ws->error(), c->ws->why());
        return false;
    }
    return true;
}

// Sends a close frame after what waits, and closes once the browser's
// answers (or its time is out). At once when a frame of output is half
// sent: a close cannot go inside it.
void hub::close_web(client* c, unsigned short code, const std::string& why) {
    if (c->hdr_off < c->hdr_len || c->frame_left) {
        close_at_once(c);
        return;
    }
    web::append_close(code, why, c->own);
    close_after(c);
}

// Sends text as c's whole answer, then closes.
void hub::answer(client* c, const std::string& text) {
    c->own.insert(c->own.end(), text.begin(), text.end());
    close_after(c);
}

}  // namespace share
}  // namespace tool
