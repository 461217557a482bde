// The node's management page: who is looking, the node's name and
// addresses, signing in, and the exit node. Every call goes to the API
// relative to the page, so the page works under any path prefix.
window.veldWebUI = { version: 1 };

const synoToken = new URLSearchParams(window.location.search).get("SynoToken");

function apiURL(route) {
  const url = "api" + route;
  if (!synoToken) return url;
  return url + (url.includes("?") ? "&" : "?") + "SynoToken=" + encodeURIComponent(synoToken);
}

async function api(route, method = "GET", body = undefined) {
  const opts = { method, headers: { Accept: "application/json" } };
  if (body !== undefined) {
    opts.headers["Content-Type"] = "application/json";
    opts.body = JSON.stringify(body);
  }
  const res = await fetch(apiURL(route), opts);
  const text = await res.text();
  if (!res.ok) throw new Error(text.trim() || res.statusText);
  return text ? JSON.parse(text) : null;
}

function el(tag, attrs = {}, ...children) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) e.setAttribute(k, v);
  for (const c of children) e.append(c);
  return e;
}

async function signIn(status) {
  status.textContent = "Signing in...";
  const session = await api("/auth/session/new");
  if (session && session.authUrl) window.open(session.authUrl, "_blank");
  await api("/auth/session/wait");
  await render();
}

async function exitNodePicker(data, status) {
  const nodes = (await api("/exit-nodes")) || [];
  const select = el("select", { id: "exit-node" }, el("option", { value: "" }, "None"));
  for (const n of nodes) {
    const o = el("option", { value: n.ID }, n.Name + (n.Online ? "" : " (offline)"));
    if (data.UsingExitNode && data.UsingExitNode.ID === n.ID) o.selected = true;
    select.append(o);
  }
  select.addEventListener("change", async () => {
    try {
      await api("/routes", "POST", { SetExitNode: true, UseExitNode: select.value, AdvertiseExitNode: false });
      status.textContent = "Exit node updated.";
    } catch (e) {
      status.textContent = e.message;
    }
  });
  return el("div", { class: "row" }, el("label", { for: "exit-node" }, "Exit node: "), select);
}

async function render() {
  const app = document.getElementById("app");
  const status = el("p", { class: "muted", id: "status" });
  try {
    const [auth, data] = await Promise.all([api("/auth"), api("/data")]);
    const parts = [
      el("h1", { id: "node-name" }, data.DeviceName || "This node"),
      el("p", { class: "address", id: "node-ipv4" }, data.IPv4 || ""),
      el("p", { class: "address", id: "node-ipv6" }, data.IPv6 || ""),
      el("p", { class: "muted" }, "State: " + data.Status),
    ];
    if (auth.viewerIdentity) parts.push(el("p", { class: "muted" }, "Viewing as " + auth.viewerIdentity.loginName));
    if (auth.serverMode === "manage" && !auth.authorized) {
      const b = el("button", { id: "sign-in" }, "Sign in to manage");
      b.addEventListener("click", () => signIn(status).catch((e) => (status.textContent = e.message)));
      parts.push(el("div", { class: "row" }, b));
    } else if (auth.authorized) {
      parts.push(await exitNodePicker(data, status));
    }
    parts.push(status);
    app.replaceChildren(...parts);
  } catch (e) {
    app.replaceChildren(el("p", { class: "error" }, e.message));
  }
}

render();
