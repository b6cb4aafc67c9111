// Follows a server-sent event stream through fetch and hands over the events of each
// piece the network delivers in one call, `onBatch(datas)`: a server printing thousands
// of lines a second then costs the page one call per piece instead of one DOM event per
// line, which kept the browser's own EventSource from ever catching up. It behaves as
// EventSource does: a reply other than a 200 event stream ends it for good (`onError`,
// readyState CLOSED); a stream that ends or breaks calls `onError` and opens again after
// the retry time (3 s, or the stream's own "retry:"); `onOpen` runs at every opening.
// Only unnamed events ("message") are handed over; comments and ids are skipped.
const EVENTS_RETRY_MS = 3000;

function followEvents(url, { onOpen, onBatch, onError } = {}) {
  const stream = { readyState: EventSource.CONNECTING, close };
  let ctrl = null;
  let timer = 0;
  let retry = EVENTS_RETRY_MS;

  function close() {
    stream.readyState = EventSource.CLOSED;
    clearTimeout(timer);
    if (ctrl) ctrl.abort();
  }
  function broken() {
    if (stream.readyState === EventSource.CLOSED) return;
    stream.readyState = EventSource.CONNECTING;
    if (onError) onError();
    if (stream.readyState !== EventSource.CLOSED) timer = setTimeout(connect, retry);
  }

  async function connect() {
    if (stream.readyState === EventSource.CLOSED) return;
    ctrl = new AbortController();
    let res;
    try {
      res = await fetch(url, { signal: ctrl.signal, cache: 'no-store', headers: { Accept: 'text/event-stream' } });
    } catch (e) {
      broken();
      return;
    }
    if (stream.readyState === EventSource.CLOSED) return;
    if (res.status !== 200 || !/^text\/event-stream/i.test(res.headers.get('Content-Type') || '')) {
      ctrl.abort();
      stream.readyState = EventSource.CLOSED;
      if (onError) onError();
      return;
    }
    stream.readyState = EventSource.OPEN;
    if (onOpen) onOpen();
    const reader = res.body.pipeThrough(new TextDecoderStream()).getReader();
    let rest = '';
    let data = [];
    let name = '';
    try {
      for (;;) {
        const { value, done } = await reader.read();
        if (done || stream.readyState === EventSource.CLOSED) break;
        const text = rest + value;
        const batch = [];
        let from = 0;
        for (let end = text.indexOf('\n', from); end >= 0; end = text.indexOf('\n', from)) {
          const line = text.charCodeAt(end - 1) === 13 ? text.slice(from, end - 1) : text.slice(from, end);
          from = end + 1;
          if (line === '') {
            if (data.length && (name === '' || name === 'message')) batch.push(data.join('\n'));
            data = [];
            name = '';
            continue;
          }
          if (line.charCodeAt(0) === 58) continue;  // ":" starts a comment
          const colon = line.indexOf(':');
          const field = colon < 0 ? line : line.slice(0, colon);
          let v = colon < 0 ? '' : line.slice(colon + 1);
          if (v.charCodeAt(0) === 32) v = v.slice(1);
          if (field === 'data') data.push(v);
          else if (field === 'event') name = v;
          else if (field === 'retry' && /^\d+$/.test(v)) retry = Number(v);
        }
        rest = text.slice(from);
        if (batch.length && onBatch) onBatch(batch);
      }
    } catch (e) {
      // Aborted by close(), or the connection broke: either way the stream ended.
    }
    broken();
  }

  connect();
  return stream;
}
