// The operator panel as a page sees it, over plain HTTP and over HTTPS beside each other: the
// in-process virtual PLC, the supervised link with its stage watch, the control desk and the
// panel's server, and one page on the panel's WebSocket (wss:// over HTTPS) that opened the link.
//   - PanelAtRest/<http|https>: nothing commanded, the page connected, for 5 s: the requests that
//     reach the PLC a second, the CPU of the whole process (the virtual PLC's 1 ms cycle in it)
//     and of the panel's server thread alone, in % of a core.
//   - PanelClickToReadout/<http|https>: from a jog's command sent on the page's WebSocket to the
//     first position event on the page that shows the stage away from where it stood (the
//     readout moves), median over the jogs.
#include <benchmark/benchmark.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <numeric>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ads/TcpRouterClient.h"
#include "link/LinkSupervisor.h"
#include "panel/Beast.h"
#include "panel/ControlDesk.h"
#include "panel/EventHub.h"
#include "panel/Server.h"
#include "panel/StateFolder.h"
#include "panel/TlsSelfSigned.h"
#include "sim/VirtualPlc.h"
#include "tests/support/RequestCounter.h"

namespace tarsen::bench {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace tarsen::panel;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

constexpr const char* kToken = "0123456789abcdef0123456789abcdef";
constexpr auto kWait = 10s;  // a wait longer than this is a failure

// The desk's face to the server, which notes the thread that it is called on: the server's.
class NotingControls final : public Controls {
  public:
    explicit NotingControls(Controls& inner) : inner_(inner) {}
    Outcome submit(const Command& command, const Caller& caller) override {
        serverThread = static_cast<pid_t>(::syscall(SYS_gettid));
        return inner_.submit(command, caller);
    }
    EventHub& events() override { return inner_.events(); }
    void shutdown() override { inner_.shutdown(); }
    std::atomic<pid_t> serverThread{0};

  private:
    Controls& inner_;
};

// CPU time of one thread of this process so far, from the scheduler's account; negative when
// there is none.
std::chrono::nanoseconds threadCpu(pid_t thread) {
    std::ifstream in("/proc/self/task/" + std::to_string(thread) + "/schedstat");
    long long ns = -1;
    if (thread == 0 || !(in >> ns)) return std::chrono::nanoseconds(-1);
    return std::chrono::nanoseconds(ns);
}

std::chrono::nanoseconds processCpu() {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

// The page: a WebSocket (over TLS with `tls`) on a thread of its own, that keeps the position
// events and the replies.
class Page {
  public:
    Page(std::uint16_t port, ssl::context* tls) {
        if (tls != nullptr)
            secure_.emplace(io_, *tls);
        else
            plain_.emplace(io_);
        auto& socket = lowest();
        socket.connect({asio::ip::make_address("127.0.0.1"), port});
        const std::string host = "127.0.0.1:" + std::to_string(port);
        if (secure_) {
            secure_->next_layer().handshake(ssl::stream_base::client);
            secure_->handshake(host, "/ws");
            secure_->write(asio::buffer(Json{{"token", kToken}}.dump()));
        } else {
            plain_->handshake(host, "/ws");
            plain_->write(asio::buffer(Json{{"token", kToken}}.dump()));
        }
        read();
        thread_ = std::thread([this] { io_.run(); });
    }
    ~Page() {
        asio::post(io_, [this] {
            boost::system::error_code ignored;
            lowest().close(ignored);
        });
        thread_.join();
    }
    void send(const Json& message) {
        auto text = std::make_shared<std::string>(message.dump());
        asio::post(io_, [this, text] {
            if (secure_)
                secure_->write(asio::buffer(*text));
            else
                plain_->write(asio::buffer(*text));
        });
    }
    template <class Condition>
    bool waitFor(Condition condition) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kWait, [&] { return condition(*this); });
    }
    // Under the page's lock (within waitFor's condition).
    std::string link;
    Json position;
    std::size_t replies = 0;
    Clock::time_point positionAt;

  private:
    tcp::socket& lowest() {
        return secure_ ? beast::get_lowest_layer(*secure_) : beast::get_lowest_layer(*plain_);
    }
    void read() {
        const auto handle = [this](boost::system::error_code error, std::size_t) {
            if (error) return;
            const Json message =
                Json::parse(beast::buffers_to_string(buffer_.data()), nullptr, false);
            buffer_.consume(buffer_.size());
            take(message);
            read();
        };
        if (secure_)
            secure_->async_read(buffer_, handle);
        else
            plain_->async_read(buffer_, handle);
    }
    void take(const Json& message) {
        if (!message.is_object()) return;
        const auto now = Clock::now();
        std::lock_guard lock(mutex_);
        if (message["event"] == "state") link = message["data"]["link"];
        if (message["event"] == "reply") ++replies;
        if (message["event"] == "position") {
            position = message["data"];
            positionAt = now;
        }
        changed_.notify_all();
    }

    asio::io_context io_;
    std::optional<websocket::stream<tcp::socket>> plain_;
    std::optional<websocket::stream<ssl::stream<tcp::socket>>> secure_;
    beast::flat_buffer buffer_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::thread thread_;
};

double xOf(const Page& page) {
    return page.position.value("ok", false) ? page.position["x"].get<double>() : -1;
}

// The virtual PLC, the supervised link, the desk and the panel's server, and a page that opened
// the link and has a live reading.
class PanelPlant {
  public:
    explicit PanelPlant(bool https) {
        sim::ServerOptions options;
        options.log = requests.logger();
        options.stage.speed = 100.0;
        plc_ = std::make_unique<sim::VirtualPlc>(options);
        if (!plc_->start()) return;
        link_ = std::make_unique<ads::TcpRouterClient>("127.0.0.1", plc_->port(), 5s);
        watch_ = std::make_unique<ads::TcpRouterClient>("127.0.0.1", plc_->port(), 5s);
        hub_ = std::make_unique<EventHub>(R"({"travel":{"min":0,"max":100}})");
        SupervisorOptions supervision;
        supervision.watch = PortUse::Own;
        supervision.watchRouter = watch_.get();
        PanelLink* link = nullptr;
        supervisor_ = std::make_unique<LinkSupervisor>(
            *link_,
            [&](ads::RouterClient& router) {
                auto made = std::make_unique<PanelLink>(router, *hub_);
                link = made.get();
                return made;
            },
            supervision);
        ControlDeskOptions deskOptions;
        deskOptions.watchOwnsPort = true;
        desk_ = std::make_unique<ControlDesk>(*supervisor_, *link, *hub_, deskOptions);
        noting_ = std::make_unique<NotingControls>(*desk_);
        server_ = std::make_unique<Server>(*noting_);
        if (!serve(https)) return;
        page_ = std::make_unique<Page>(server_->port(), https ? &*client_ : nullptr);
        ready_ = openFromThePage();
    }
    ~PanelPlant() {
        page_.reset();
        if (desk_) desk_->shutdown();
        server_.reset();
        desk_.reset();
        supervisor_.reset();
        std::error_code ignored;
        if (!folder_.empty()) fs::remove_all(folder_, ignored);
    }
    PanelPlant(const PanelPlant&) = delete;
    PanelPlant& operator=(const PanelPlant&) = delete;

    bool ready() const { return ready_; }
    Page& page() { return *page_; }
    pid_t serverThread() const { return noting_->serverThread; }
    test::RequestCounter requests;

  private:
    bool serve(bool https) {
        Transport transport;
        if (https) {
            std::string pattern = (fs::temp_directory_path() / "panel-bench-XXXXXX").string();
            folder_ = ::mkdtemp(pattern.data());
            SelfSigned made = selfSignedIdentity(folder_, {});
            if (!made.identity) return false;
            client_.emplace(ssl::context::tls_client);
            client_->add_certificate_authority(asio::buffer(made.identity->certificatePem));
            client_->set_verify_mode(ssl::verify_peer);
            transport.tls = std::move(made.identity);
        }
        return server_->start("127.0.0.1", 0, kToken, std::move(transport)).ok;
    }
    // A teach while the link is closed is refused, and tells which thread the server is; then
    // Open, and a live reading.
    bool openFromThePage() {
        page_->send({{"command", "pin1"}, {"id", 1}});
        if (!page_->waitFor([](const Page& p) { return p.replies >= 1; })) return false;
        page_->send({{"command", "open"}, {"id", 2}});
        return page_->waitFor(
            [](const Page& p) { return p.link == "open" && p.position.value("live", false); });
    }

    fs::path folder_;
    std::optional<ssl::context> client_;
    std::unique_ptr<sim::VirtualPlc> plc_;
    std::unique_ptr<ads::TcpRouterClient> link_;
    std::unique_ptr<ads::TcpRouterClient> watch_;
    std::unique_ptr<EventHub> hub_;
    std::unique_ptr<LinkSupervisor> supervisor_;
    std::unique_ptr<ControlDesk> desk_;
    std::unique_ptr<NotingControls> noting_;
    std::unique_ptr<Server> server_;
    std::unique_ptr<Page> page_;
    bool ready_ = false;
};

void BM_PanelAtRest(benchmark::State& state, bool https) {
    PanelPlant plant(https);
    if (!plant.ready()) return state.SkipWithError("the page did not open the link");
    std::this_thread::sleep_for(1500ms);  // the watch's first reads and the first state reads
    double requests = 0;
    double process = 0;
    double server = 0;
    for (auto _ : state) {
        const std::size_t before = plant.requests.requests();
        const auto processBefore = processCpu();
        const auto serverBefore = threadCpu(plant.serverThread());
        if (serverBefore.count() < 0) return state.SkipWithError("no CPU account of the server");
        const Clock::time_point began = Clock::now();
        std::this_thread::sleep_for(5s);
        const double took = std::chrono::duration<double>(Clock::now() - began).count();
        requests = static_cast<double>(plant.requests.requests() - before) / took;
        process = 100 * std::chrono::duration<double>(processCpu() - processBefore).count() / took;
        server =
            100 *
            std::chrono::duration<double>(threadCpu(plant.serverThread()) - serverBefore).count() /
            took;
        state.SetIterationTime(took);
    }
    state.counters["plc_requests_per_s"] = requests;
    state.counters["cpu_percent"] = process;
    state.counters["server_cpu_percent"] = server;
}

void BM_PanelClickToReadout(benchmark::State& state, bool https) {
    PanelPlant plant(https);
    if (!plant.ready()) return state.SkipWithError("the page did not open the link");
    Page& page = plant.page();
    std::vector<double> millis;
    for (auto _ : state) {
        for (int jog = 0; jog < 10; ++jog) {
            const bool right = jog % 2 == 0;
            const double target = right ? 30.0 : 20.0;
            double from = 0;
            page.waitFor([&](const Page& p) { return (from = xOf(p)) >= 0; });
            const Clock::time_point sent = Clock::now();
            page.send({{"command", right ? "right" : "left"}, {"target", target}, {"id", jog}});
            Clock::time_point seen;
            if (!page.waitFor([&](const Page& p) {
                    seen = p.positionAt;
                    return xOf(p) >= 0 && xOf(p) != from;
                }))
                return state.SkipWithError("the readout did not move");
            millis.push_back(std::chrono::duration<double, std::milli>(seen - sent).count());
            if (!page.waitFor([&](const Page& p) {
                    return xOf(p) == target && p.position.value("moving", true) == false;
                }))
                return state.SkipWithError("the stage did not come to rest at the target");
            std::this_thread::sleep_for(400ms);  // past the settle time after a jog
        }
        state.SetIterationTime(0.001 * std::accumulate(millis.begin(), millis.end(), 0.0) /
                               static_cast<double>(millis.size()));
    }
    std::sort(millis.begin(), millis.end());
    state.counters["median_ms"] = millis[millis.size() / 2];
}

BENCHMARK_CAPTURE(BM_PanelAtRest, http, false)
    ->Name("PanelAtRest/http")
    ->Iterations(1)
    ->Repetitions(1)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();
BENCHMARK_CAPTURE(BM_PanelAtRest, https, true)
    ->Name("PanelAtRest/https")
    ->Iterations(1)
    ->Repetitions(1)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();
BENCHMARK_CAPTURE(BM_PanelClickToReadout, http, false)
    ->Name("PanelClickToReadout/http")
    ->Iterations(1)
    ->Repetitions(1)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();
BENCHMARK_CAPTURE(BM_PanelClickToReadout, https, true)
    ->Name("PanelClickToReadout/https")
    ->Iterations(1)
    ->Repetitions(1)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

}  // namespace
}  // namespace tarsen::bench
