// A loopback HTTPS update service for the updater tests: the build
// information at /resources/vl/info.json (404 while none is set), one feed
// for every stage under /resources/vl/6/cast/, 404 for anything else, every
// request recorded. Its test CA is trusted by the URL sessions while it
// lives.
//
//   velmora_test::UpdateServiceStandIn service(dir.path());
//   ASSERT_TRUE(service.trusted());
//   service.setBuildInfo(R"({"appcast": {"stages": [3]}})");
//   service.setFeed(rss);
//   environment.serviceBase = service.url("");
//   ... service.targets() == {"/resources/vl/info.json", "/resources/vl/6/cast/3/feed.rss"}
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/net/tests/support/loopback_http_server.h"
#include "platform/net/tests/support/test_certificate.h"
#include "platform/net/url_session.h"

namespace velmora_test {

class UpdateServiceStandIn {
public:
    // The CA file is written into folder.
    explicit UpdateServiceStandIn(const std::string& folder)
    {
        trusted_ = ns::setURLSessionAdditionalCAFile(certificate_.caFile(folder));
        server_ = std::make_unique<LoopbackHttpServer>(
            [this](const LoopbackHttpServer::Request& request, LoopbackHttpServer::Connection& connection) {
                std::lock_guard lock(mutex_);
                if (request.target == "/resources/vl/info.json" && !buildInfo_.empty())
                    connection.reply(200, buildInfo_, {{"Content-Type", "application/json"}});
                else if (request.target.rfind("/resources/vl/6/cast/", 0) == 0)
                    connection.reply(200, feed_);
                else
                    connection.reply(404);
            },
            certificate_);
    }
    ~UpdateServiceStandIn()
    {
        server_.reset();
        ns::setURLSessionAdditionalCAFile("");
    }
    UpdateServiceStandIn(const UpdateServiceStandIn&) = delete;
    UpdateServiceStandIn& operator=(const UpdateServiceStandIn&) = delete;

    bool trusted() const { return trusted_; }
    // Empty: no build information (404).
    void setBuildInfo(std::string json)
    {
        std::lock_guard lock(mutex_);
        buildInfo_ = std::move(json);
    }
    void setFeed(std::string rss)
    {
        std::lock_guard lock(mutex_);
        feed_ = std::move(rss);
    }
    std::string url(const std::string& path) const { return server_->url(path); }
    // The requested paths, in the order they came.
    std::vector<std::string> targets() const
    {
        std::vector<std::string> seen;
        for (const auto& r : server_->requests()) seen.push_back(r.target);
        return seen;
    }
    std::size_t requestCount() const { return server_->requests().size(); }

private:
    TestCertificate certificate_;
    std::unique_ptr<LoopbackHttpServer> server_;
    mutable std::mutex mutex_;
    std::string buildInfo_;
    std::string feed_;
    bool trusted_ = false;
};

} // namespace velmora_test
