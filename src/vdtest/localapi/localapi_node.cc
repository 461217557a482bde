/*
 * Runs a backend built over fakes behind a local API server on a thread of its own, with a client
 * that dials the server's listener directly. Do sends a request through client, listener and
 * server, while DoWhole calls the same handler on the caller's thread and records the answer.
 * Teardown runs from the server inwards, so requests end before the backend shuts down.
 */
#include "vdtest/localapi/localapi_node.h"

#include <gtest/gtest.h>

#include "platform/error/error.h"
#include "platform/http/body.h"
#include "platform/http/message.h"
#include "types/logid/logid.h"

namespace vd::vdtest {

LocalAPINode::LocalAPINode(const std::function<void(ipnlocal::FakeNode&)>& prepare) {
  // Runs before the store is filed in the registry, so a store that prepare puts in node.store is
  // the one the backend gets.
  if (prepare) prepare(node);
  node.sys->Set(node.store);
  auto made = ipnlocal::LocalBackend::NewLocalBackend(log.Logf(), logid::PublicID(), *node.sys,
                                                      ipnlocal::LoginLocalBackendOSNeutral);
  if (!made.ok()) platform::Fatal("LocalAPINode: " + made.error().Message());
  backend = *made;
  peer = std::make_unique<ipnlocal::LocalBackendPeer>(*backend);
  // The lock probe holds a raw pointer to peer, so peer must stay alive as long as the fakes may
  // call it.
  clients = std::make_unique<FakeClients>([p = peer.get()] { return p->MuHeldByCurrentThread(); });
  backend->SetControlClientGenForTest(clients->Gen());
  node.engine->Log().SetForbiddenLock([p = peer.get()] { return p->MuHeldByCurrentThread(); });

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
  // Serve returns only once the server is closed, so joining before Close would hang.
  serve_.join();
  server.reset();  // waits for the requests in flight
  backend->Shutdown();
  // The bus's clients and the bus keep each other alive until it closes.
  node.sys->Bus.Get()->Close();
}

Reply LocalAPINode::Do(std::string method, std::string path, std::string body,
                       const std::function<void(platform::http::Request&)>& edit) {
  // The path is appended as is and needs its leading slash; an empty body is sent as no body at
  // all.
  auto req = platform::http::NewRequest(std::move(method), "http://local-veldrosind.sock" + path,
                                        body.empty() ? nullptr : platform::http::StringBody(std::move(body)));
  EXPECT_TRUE(req.ok());
  if (!req.ok()) return {};
  if (edit) edit(*req);
  auto res = client.DoLocalRequest(platform::Background(), *req);
  EXPECT_TRUE(res.ok()) << res.error().Message();
  // EXPECT does not end the test, so a failed request hands the caller a default Reply.
  if (!res.ok()) return {};
  auto text = platform::http::ReadAll(*res->body);
  EXPECT_TRUE(text.ok());
  EXPECT_FALSE(res->body->Close());
  return {res->status_code, text.ok() ? *text : "", res->header};
}

Reply LocalAPINode::DoWhole(const std::string& method, const std::string& path, std::string body) {
  auto req = platform::http::NewRequest(method, "http://local-veldrosind.sock" + path,
                                        body.empty() ? nullptr : platform::http::StringBody(std::move(body)));
  EXPECT_TRUE(req.ok());
  if (!req.ok()) return {};
  platform::http::ResponseRecorder w;
  // Returns only when the handler does, so a request that streams until cancelled would block
  // here.
  handler.ServeHTTP(w, *req);
  return {w.Code(), w.Body(), w.Headers()};
}

}  // namespace vd::vdtest
