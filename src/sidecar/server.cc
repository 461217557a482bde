/*
 * Puts a vdnet::Server behind the NodeServer interface that the node wrapper uses. The factory
 * copies the options into a new server without starting it. Start, Up, Close and LookupIP then
 * forward to that server, while local-API calls go through one client taken from it at
 * construction. Health reads the backend directly instead of using that client.
 */
#include "sidecar/server.h"

#include "ipn/backend.h"
#include "ipn/ipnlocal/local.h"
#include "ipn/ipnlocal/node_backend.h"
#include "sidecar/local_client.h"
#include "vdnet/server.h"

namespace vd::sidecar {

namespace {

// The node wrapper's view of the embedded node server.
class embeddedServer final : public NodeServer {
 public:
  explicit embeddedServer(const ServerOptions& opts) : client_(srv_.LocalClient()) {
    srv_.Dir = opts.Dir;
    srv_.Hostname = opts.Hostname;
    srv_.AuthKey = opts.AuthKey;
    srv_.ControlURL = opts.ControlURL;
    srv_.Ephemeral = opts.Ephemeral;
    srv_.UserLogf = opts.UserLogf;
    srv_.Logf = opts.Logf;
  }

  Error Start() override { return srv_.Start(); }
  Error Up(const Context& ctx) override { return srv_.Up(ctx).error(); }
  Error Close() override { return srv_.Close(); }
  LocalClient& LocalAPIClient() override { return client_; }
  Result<std::vector<Addr>> LookupIP(const Context& ctx, std::string_view network, std::string_view host) override {
    return srv_.LookupIP(ctx, network, host);
  }
  BackendHealth Health() override {
    BackendHealth out;
    // The backend exists for good once the one-time initialisation has
    // succeeded, and never before; Start, called before, returns its result.
    if (srv_.Start()) return out;
    const std::shared_ptr<ipnlocal::LocalBackend> lb = srv_.Backend();
    if (!lb) return out;
    out.BackendState = ipn::String(lb->State());
    out.Raised = lb->HealthTracker().RaisedState();
    // Without a network map the flag stays false; a map whose DERPMap is null or has no regions
    // sets it.
    if (const auto nm = lb->currentNode()->NetMap()) out.NoRelayRegions = !nm->DERPMap || nm->DERPMap->Regions.empty();
    return out;
  }

 private:
  // Must stay declared before client_: members are built in this order, and the initialiser of
  // client_ calls srv_.
  vdnet::Server srv_;
  sidecar::LocalAPIClient client_;
};

}  // namespace

Result<std::shared_ptr<NodeServer>> NewEmbeddedServer(const ServerOptions& opts) {
  return std::shared_ptr<NodeServer>(std::make_shared<embeddedServer>(opts));
}

}  // namespace vd::sidecar
