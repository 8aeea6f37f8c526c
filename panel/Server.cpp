#include "panel/Server.h"

#include <httplib.h>

#include <cfloat>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "panel/Assets.h"
#include "panel/Gate.h"

#if defined(__SANITIZE_THREAD__)
// Debian's cpp-httplib is a compiled library without ThreadSanitizer's instrumentation, so the
// synchronization inside it is not seen (the guard of a function-local static, for one, that
// its request parser fills on first use), and its own memory shows as raced. Reports with a frame
// in it are left out; our code's races are still reported.
extern "C" const char* __tsan_default_suppressions() {
    return "race:libcpp-httplib.so\n";
}
#endif

namespace tarsen::panel {

namespace {

using Json = nlohmann::json;

// Pages that may follow the events at once; each holds one of the server's threads.
constexpr std::size_t kMaxStreams = 16;
constexpr std::size_t kThreads = kMaxStreams + 8;
constexpr std::size_t kMaxBody = 4096;

const httplib::Headers kSecurityHeaders = {
    {"Content-Security-Policy",
     "default-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'"},
    {"X-Content-Type-Options", "nosniff"},
    {"X-Frame-Options", "DENY"},
    {"Referrer-Policy", "no-referrer"},
    {"Cache-Control", "no-store"},
};

std::string urlHost(const std::string& host) {
    return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

void answerJson(httplib::Response& res, int status, const Json& body) {
    res.status = status;
    res.set_content(body.dump(-1, ' ', false, Json::error_handler_t::replace), "application/json");
}

// A REAL from JSON: a number within the range of a float, else NaN (which is refused).
float targetOf(const Json& value) {
    if (!value.is_number()) return std::numeric_limits<float>::quiet_NaN();
    const double number = value.get<double>();
    if (!std::isfinite(number) || std::fabs(number) > FLT_MAX)
        return std::numeric_limits<float>::quiet_NaN();
    return static_cast<float>(number);
}

}  // namespace

struct Server::Impl {
    Impl(Operator& operatorSide_, EventHub& hub_) : operatorSide(operatorSide_), hub(hub_) {}

    Operator& operatorSide;
    EventHub& hub;
    httplib::Server http;
    std::optional<Gate> gate;
    std::string host;
    std::uint16_t port = 0;
    std::thread thread;

    void routes();
    httplib::Server::HandlerResponse screen(const httplib::Request& req, httplib::Response& res);
    void command(const httplib::Request& req, httplib::Response& res);
    void events(httplib::Response& res);
};

httplib::Server::HandlerResponse Server::Impl::screen(const httplib::Request& req,
                                                      httplib::Response& res) {
    const std::string hostHeader = req.get_header_value("Host");
    const std::string origin = req.get_header_value("Origin");
    const std::string cookie = req.get_header_value("Cookie");
    const std::string queryToken = req.get_param_value("token");
    const Verdict verdict =
        gate->check({req.method, req.path, hostHeader, origin, cookie, queryToken});
    if (verdict.status != 0) {
        res.status = verdict.status;
        if (verdict.status == 405)
            res.set_header("Allow", req.path == Gate::kCommandPath ? "POST" : "GET, HEAD");
        res.set_content(std::string(verdict.reason) + "\n", "text/plain; charset=utf-8");
        return httplib::Server::HandlerResponse::Handled;
    }
    if (verdict.setCookie) res.set_header("Set-Cookie", gate->cookieHeader());
    return httplib::Server::HandlerResponse::Unhandled;
}

void Server::Impl::command(const httplib::Request& req, httplib::Response& res) {
    const Json body = Json::parse(req.body, nullptr, false);
    if (!body.is_object() || !body.contains("command") || !body["command"].is_string()) {
        answerJson(res, 400, {{"accepted", false}, {"reason", "not a command"}});
        return;
    }
    const std::string name = body["command"].get<std::string>();
    const auto kind = commandKindOf(name);
    if (!kind) {
        // Shown on every page as it came: the page puts texts in as text, never as markup.
        operatorSide.refuse("Command \"" + name + "\"", "unknown command");
        answerJson(res, 400, {{"accepted", false}, {"reason", "unknown command"}});
        return;
    }
    Command command{*kind};
    if (body.contains("target")) command.target = targetOf(body["target"]);
    const Operator::Outcome outcome = operatorSide.submit(command);
    if (outcome.accepted)
        answerJson(res, 202, {{"accepted", true}});
    else
        answerJson(res, 409, {{"accepted", false}, {"reason", outcome.reason}});
}

void Server::Impl::events(httplib::Response& res) {
    auto subscription = hub.subscribe(kMaxStreams);
    if (!subscription) {
        res.status = 503;
        res.set_content("too many pages follow the panel\n", "text/plain; charset=utf-8");
        return;
    }
    // The stream is the connection's last answer: when it ends (the panel stops), the connection
    // ends with it instead of waiting for another request.
    res.set_header("Connection", "close");
    res.set_chunked_content_provider(
        "text/event-stream",
        [this, subscription](std::size_t, httplib::DataSink& sink) {
            std::string out;
            if (!hub.next(*subscription, out, std::chrono::milliseconds(500))) {
                sink.done();
                return true;
            }
            return out.empty() || sink.write(out.data(), out.size());
        },
        [this, subscription](bool) { hub.unsubscribe(subscription); });
}

void Server::Impl::routes() {
    http.new_task_queue = [] { return new httplib::ThreadPool(kThreads); };
    http.set_default_headers(kSecurityHeaders);
    http.set_payload_max_length(kMaxBody);
    http.set_keep_alive_timeout(1);  // an idle connection holds a thread, and the stop waits for it
    http.set_pre_routing_handler(
        [this](const httplib::Request& req, httplib::Response& res) { return screen(req, res); });
    http.Get("/events", [this](const httplib::Request&, httplib::Response& res) { events(res); });
    http.Post(std::string(Gate::kCommandPath),
              [this](const httplib::Request& req, httplib::Response& res) { command(req, res); });
    http.Get(".*", [](const httplib::Request& req, httplib::Response& res) {
        const Asset* asset = findAsset(req.path);
        if (asset == nullptr) {
            res.status = 404;
            res.set_content("not found\n", "text/plain; charset=utf-8");
            return;
        }
        res.set_content(std::string(asset->body), std::string(asset->contentType));
    });
}

Server::Server(Operator& operatorSide, EventHub& hub)
    : impl_(std::make_unique<Impl>(operatorSide, hub)) {}

Server::~Server() {
    stop();
}

bool Server::start(const std::string& host, std::uint16_t port, std::string token) {
    if (impl_->thread.joinable()) return false;
    impl_->routes();
    int bound = port;
    if (port == 0) {
        bound = impl_->http.bind_to_any_port(host);
        if (bound <= 0) return false;
    } else if (!impl_->http.bind_to_port(host, port)) {
        return false;
    }
    impl_->host = host;
    impl_->port = static_cast<std::uint16_t>(bound);
    impl_->gate.emplace(std::move(token), host, impl_->port);
    impl_->thread = std::thread([this] { impl_->http.listen_after_bind(); });
    return true;
}

void Server::stop() {
    impl_->hub.close();
    if (!impl_->thread.joinable()) return;
    impl_->http.stop();
    impl_->thread.join();
}

std::uint16_t Server::port() const noexcept {
    return impl_->port;
}

std::string Server::address() const {
    return "http://" + urlHost(impl_->host) + ":" + std::to_string(impl_->port) +
           "/?token=" + impl_->gate->token();
}

}  // namespace tarsen::panel
