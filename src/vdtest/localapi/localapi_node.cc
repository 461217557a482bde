#include "vdtest/localapi/localapi_node.h"

#include "ipn/store/mem/mem.h"
#include "net/netmon/monitor.h"
#include "net/vddial/vddial.h"
#include "platform/error/error.h"
#include "types/logid/logid.h"

namespace vd::vdtest {

logger::Logf LogLines::Logf() {
  return logger::Logf::FromLines([this](std::string_view line) {
    platform::MutexLock lock(mu_);
    lines_.emplace_back(line);
  });
}

bool LogLines::Has(std::string_view part) {
  platform::MutexLock lock(mu_);
  for (const auto& l : lines_) {
    if (l.find(part) != std::string::npos) return true;
  }
  return false;
}

LocalAPINode::LocalAPINode(std::shared_ptr<ipn::StateStore> store)
    : sys(vdd::NewSystem()),
      engine(std::make_shared<FakeEngine>()),
      conn(std::make_shared<FakeConn>()),
      clients(std::make_unique<FakeClients>([] { return false; })) {
  auto dialer = std::make_shared<vddial::Dialer>();
  dialer->SetNetMon(netmon::Monitor::NewStatic());
  sys->Set(std::shared_ptr<wgengine::Engine>(engine));
  sys->Set(std::shared_ptr<rozivodod::Conn>(conn));
  sys->Set(dialer);
  sys->Set(store ? std::move(store) : std::shared_ptr<ipn::StateStore>(std::make_shared<store::mem::Store>()));
  auto made = ipnlocal::LocalBackend::NewLocalBackend(log.Logf(), logid::PublicID(), *sys,
                                                      ipnlocal::LoginLocalBackendOSNeutral);
  if (!made.ok()) platform::Fatal("LocalAPINode: " + made.error().Message());
  backend = *made;
  backend->SetControlClientGenForTest(clients->Gen());

  handler.PermitRead = true;
  handler.PermitWrite = true;
  handler.b = backend;
  handler.logf = log.Logf();
  server->handler = handler.AsHTTPHandler();
  serve_ = std::thread([this] { (void)server->Serve(listener); });  // ends with ErrServerClosed
  client.Dial = [this](const platform::Context& ctx, const std::string& network, const std::string& addr) {
    return listener.Dial(ctx, network, addr);
  };
}

LocalAPINode::~LocalAPINode() {
  (void)server->Close();  // stops the accept loop; nothing to report
  serve_.join();
  server.reset();  // waits for the requests in flight
  backend->Shutdown();
}

}  // namespace vd::vdtest
