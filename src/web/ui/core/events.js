// Follows a server-sent event stream through fetch and hands over the events of each
// piece the network delivers in one call, `onBatch(datas)`: a server printing thousands
// of lines a second then costs the page one call per piece instead of one DOM event per
// line, which kept the browser's own EventSource from ever catching up. It behaves as
// EventSource does: a reply other than a 200 event stream ends it for good (`onError`,
// readyState CLOSED); a stream that ends or breaks calls `onError` and opens again after
// the retry time (3 s, or the stream's own "retry:"); `onOpen` runs at every opening.
// Only unnamed events ("message") are handed over; comments and ids are skipped.
// Pieces that already arrived are read without the page getting a turn in between (a
// resolved read goes on in the same task), so the reader gives the page its turn once
// it has worked for EVENTS_SLICE_MS: a backlog never becomes one long task.
const EVENTS_RETRY_MS = 3000;
const EVENTS_SLICE_MS = 8;
// Events handed over at most in one call, so that a large piece is worked in slices too.
const EVENTS_BATCH = 500;
// Bytes decoded at a time.
const EVENTS_PIECE = 64 * 1024;

// Resolves in a later task, after the next frame while the page is shown: a backlog is
// then read one slice a frame, and the frames and input go first. One channel serves
// every wait (a channel each would leave thousands for the collector).
const yieldChannel = { port: null, waiting: [] };
function yieldToPage() {
  if (!yieldChannel.port) {
    const ch = new MessageChannel();
    ch.port1.onmessage = () => { const w = yieldChannel.waiting.shift(); if (w) w(); };
    yieldChannel.port = ch.port2;
  }
  return new Promise((resolve) => {
    const next = () => {
      yieldChannel.waiting.push(resolve);
      yieldChannel.port.postMessage(0);
    };
    if (document.hidden) next();
    else requestAnimationFrame(next);
  });
}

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
    // The bytes are decoded a piece at a time: the network may hand over megabytes at once.
    const reader = res.body.getReader();
    const decoder = new TextDecoder();
    let rest = '';
    let data = [];
    let name = '';
    let slice = performance.now();
    // Hands over what was gathered; the page gets its turn once the slice is used up.
    let batch = [];
    const handOver = async () => {
      if (batch.length && onBatch && stream.readyState !== EventSource.CLOSED) onBatch(batch);
      batch = [];
      if (performance.now() - slice > EVENTS_SLICE_MS) {
        await yieldToPage();
        slice = performance.now();
      }
    };
    // Reads the lines of `text` up to its last line end; returns what follows it.
    const readLines = async (text) => {
      let from = 0;
      for (let end = text.indexOf('\n', from); end >= 0; end = text.indexOf('\n', from)) {
        const line = text.charCodeAt(end - 1) === 13 ? text.slice(from, end - 1) : text.slice(from, end);
        from = end + 1;
        if (line === '') {
          if (data.length && (name === '' || name === 'message')) batch.push(data.join('\n'));
          data = [];
          name = '';
          if (batch.length >= EVENTS_BATCH) await handOver();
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
      return text.slice(from);
    };
    try {
      for (;;) {
        const { value, done } = await reader.read();
        if (done || stream.readyState === EventSource.CLOSED) break;
        for (let at = 0; at < value.length && stream.readyState !== EventSource.CLOSED; at += EVENTS_PIECE) {
          rest = await readLines(rest + decoder.decode(value.subarray(at, at + EVENTS_PIECE), { stream: true }));
          await handOver();
        }
        if (stream.readyState === EventSource.CLOSED) return;
      }
    } catch (e) {
      // Aborted by close(), or the connection broke: either way the stream ended.
    }
    broken();
  }

  connect();
  return stream;
}
