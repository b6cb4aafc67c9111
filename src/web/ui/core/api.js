// The JSON API client and the password mask for LAN visitors.

// A failed request: `message`, and where known `status`, `hint` and `needLogin`.
class ApiError extends Error {
  constructor(message, { status, hint, needLogin } = {}) {
    super(message);
    this.name = 'ApiError';
    if (status !== undefined) this.status = status;
    if (typeof hint === 'string' && hint) this.hint = hint;
    if (needLogin) this.needLogin = true;
  }
}

// One request; resolves to the reply's data. A network failure rejects with the
// browser's own TypeError, which errSummary recognises.
async function api(path, { method = 'GET', body } = {}) {
  const headers = { 'X-Token': TOKEN() };
  const init = { method, headers };
  if (body !== undefined) {
    headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  const res = await fetch(path, init);
  let reply;
  try { reply = await res.json(); } catch (e) { reply = undefined; }
  if (reply === null || typeof reply !== 'object' || Array.isArray(reply)) {
    throw new ApiError(`服务异常 (HTTP ${res.status})`, { status: res.status });
  }
  const reason = typeof reply.error === 'string' && reply.error ? reply.error : '';
  if (res.status === 401) {
    showLogin();
    throw new ApiError(reason || '需要登录', { status: 401, needLogin: true });
  }
  if (reply.ok !== true) {
    throw new ApiError(reason || '未知错误', { status: res.status, hint: reply.hint });
  }
  return reply.data;
}

// The full-screen password mask; shown once, it stays until a login succeeds.
function showLogin() {
  if (document.getElementById('login-mask')) return;
  const mask = document.createElement('div');
  mask.id = 'login-mask';
  mask.innerHTML = '<form class="login-card" novalidate>' +
    `${logoImg('logo-lg')}<h2 id="login-title">Tarnhold 远程访问</h2>` +
    '<p class="sub">请输入访问密码（在主机的「设置 → 远程访问」中配置）</p>' +
    '<input type="password" id="login-pw" autocomplete="current-password" aria-labelledby="login-title">' +
    '<button class="btn primary" type="submit">登录</button></form>';
  mask.setAttribute('role', 'dialog');
  mask.setAttribute('aria-modal', 'true');
  mask.setAttribute('aria-labelledby', 'login-title');
  document.body.appendChild(mask);
  holdLayer(mask);
  const form = mask.querySelector('form');
  const field = mask.querySelector('#login-pw');
  const btn = mask.querySelector('button');
  form.addEventListener('submit', async (e) => {
    e.preventDefault();
    btn.disabled = true;
    try {
      await login(field.value);
      mask.remove();
      location.reload();
    } catch (err) {
      toastErr('登录失败', err);
      btn.disabled = false;
      field.focus();
    }
  });
  field.focus();
}

// POST /api/login without the token header; the server sets the session cookie.
async function login(password) {
  const res = await fetch('/api/login', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ password }),
  });
  let reply = null;
  try { reply = await res.json(); } catch (e) { reply = null; }
  if (reply && reply.ok === true) return;
  const reason = reply && typeof reply.error === 'string' ? reply.error : '';
  throw new ApiError(reason || '登录失败', { status: res.status });
}
