// Mervo Studio's reference app server: serves the Studio page and the media the desktop shell
// stores for it. Plain Node.js (18 or later), no dependencies.
//
// Environment (set by the desktop shell):
//   HOSTNAME, PORT          the address to listen on (127.0.0.1 and the shell's chosen port)
//   MERVO_MEDIA_DIR         stored videos, <media id>.mp4
//   MERVO_AUDIO_DIR         decoded audio tracks, <cache id>.wav
//   MERVO_SOUND_DIR         the sound library: library.json and the sound files it names
//   NEXTAUTH_SECRET, AUTH_SECRET, TURSO_DATABASE_URL, MERVO_DESKTOP_BUILD, NEXT_TELEMETRY_DISABLED
//
// Routes:
//   GET  /studio/video                               the Studio page (200 once it can be served)
//   GET  /studio/assets/<file>                       its script and style sheet
//   GET  /api/studio/desktop-media/<media id>        a stored video (Range requests supported)
//   GET  /api/studio/desktop-library-sound/<sound id> a library sound
//   GET  /api/studio/desktop-audio/<cache id>        a decoded audio track
//   POST /api/studio/desktop-status                  the page reports that it runs (logged)
//
// Every request must name this server itself in its Host header (127.0.0.1:<PORT>), so that a
// web site that rebinds its own name to 127.0.0.1 cannot read from it.
//
// No request can end the process: every handler and every callback it schedules runs through
// guard(), which answers a failure with 500 (or drops a connection whose answer has begun) and
// logs it as one line; request bodies are read by one reader with a size limit.
'use strict';

const fs = require('fs');
const http = require('http');
const path = require('path');

const host = process.env.HOSTNAME || '127.0.0.1';
const port = Number.parseInt(process.env.PORT || '', 10);
if (!Number.isInteger(port) || port <= 0 || port > 65535) {
  console.error(
    `Mervo Studio app server: PORT is not a port number: ${clean(JSON.stringify(process.env.PORT) ?? 'undefined')}`,
  );
  process.exit(2);
}
const ownHost = `${host}:${port}`;
const ownOrigin = `http://${ownHost}`;

const mediaDir = process.env.MERVO_MEDIA_DIR || '';
const audioDir = process.env.MERVO_AUDIO_DIR || '';
const soundDir = process.env.MERVO_SOUND_DIR || '';
if (!process.env.NEXTAUTH_SECRET || process.env.NEXTAUTH_SECRET !== process.env.AUTH_SECRET) {
  console.error('Mervo Studio app server: NEXTAUTH_SECRET and AUTH_SECRET must be set to the same value');
}

const assetsDir = path.join(__dirname, 'studio');
const assets = {
  'studio.js': 'text/javascript; charset=utf-8',
  'studio.css': 'text/css; charset=utf-8',
};

const soundTypes = {
  mp3: 'audio/mpeg',
  wav: 'audio/wav',
  m4a: 'audio/mp4',
  aac: 'audio/aac',
  ogg: 'audio/ogg',
  opus: 'audio/ogg',
  flac: 'audio/flac',
  aiff: 'audio/aiff',
  aif: 'audio/aiff',
  wma: 'audio/x-ms-wma',
};

// Media, cache and sound ids: 32 hexadecimal digits, nothing else.
const idPattern = /^[0-9a-fA-F]{32}$/;

// A text made safe for one line of the log: C0 and C1 controls (U+0085 NEXT LINE among them),
// DEL, U+2028 LINE SEPARATOR and U+2029 PARAGRAPH SEPARATOR become spaces; at most 1000 characters.
function clean(v) {
  let text;
  try {
    text = String(v === undefined ? '' : v);
  } catch {
    text = Object.prototype.toString.call(v); // an object whose toString and valueOf are not functions
  }
  return text
    .replace(/[\u0000-\u001f\u007f-\u009f\u2028\u2029]/g, ' ')
    .slice(0, 1000);
}

// Answers a request whose handler failed, and logs the failure as one line.
function failed(res, err) {
  console.error(`Mervo Studio app server: a request failed: ${clean(err && err.message)}`);
  if (res.headersSent || res.destroyed) {
    res.destroy();
    return;
  }
  try {
    send(res, 500, 'Internal error');
  } catch {
    res.destroy();
  }
}

// `fn` as a callback that cannot end the process: what it throws answers the request with 500.
function guard(res, fn) {
  return (...args) => {
    try {
      return fn(...args);
    } catch (err) {
      failed(res, err);
      return undefined;
    }
  };
}

// Reads a request body of at most `limit` bytes as UTF-8 text and calls onBody(text). A larger
// body ends the connection; a connection that fails or ends early gets no answer.
function readBody(req, res, limit, onBody) {
  const chunks = [];
  let size = 0;
  let done = false;
  req.on('error', () => {
    done = true;
  });
  req.on(
    'data',
    guard(res, (chunk) => {
      if (done) return;
      size += chunk.length;
      if (size > limit) {
        done = true;
        req.destroy();
        return;
      }
      chunks.push(chunk);
    }),
  );
  req.on(
    'end',
    guard(res, () => {
      if (done) return;
      done = true;
      onBody(Buffer.concat(chunks).toString('utf8'));
    }),
  );
}

function send(res, status, body, headers = {}) {
  const bytes = Buffer.from(body, 'utf8');
  res.writeHead(status, {
    'Content-Type': 'text/plain; charset=utf-8',
    'Content-Length': bytes.length,
    'X-Content-Type-Options': 'nosniff',
    ...headers,
  });
  res.end(res.req.method === 'HEAD' ? undefined : bytes);
}

// One byte range of a file of `size` bytes from a Range header: {start, end} (inclusive), null
// for no usable range (the whole file is sent), or 'unsatisfiable'.
function parseRange(header, size) {
  if (!header) return null;
  const match = /^bytes=(\d*)-(\d*)$/.exec(header.trim());
  if (!match || (match[1] === '' && match[2] === '')) return null; // several ranges, other units
  let start;
  let end;
  if (match[1] === '') {
    const suffix = Number(match[2]);
    if (suffix === 0) return 'unsatisfiable';
    start = Math.max(0, size - suffix);
    end = size - 1;
  } else {
    start = Number(match[1]);
    end = match[2] === '' ? size - 1 : Math.min(Number(match[2]), size - 1);
    if (match[2] !== '' && Number(match[2]) < start) return null; // invalid: ignored
  }
  if (start >= size || end < start) return 'unsatisfiable';
  return { start, end };
}

// Sends a file with Range support. `file` must already be confined to its folder.
function sendFile(req, res, file, contentType) {
  fs.stat(file, guard(res, (err, stat) => {
    if (err || !stat.isFile()) {
      send(res, 404, 'Not found');
      return;
    }
    const headers = {
      'Content-Type': contentType,
      'Accept-Ranges': 'bytes',
      'Last-Modified': stat.mtime.toUTCString(),
      'Cache-Control': 'no-cache',
      'X-Content-Type-Options': 'nosniff',
    };
    const range = parseRange(req.headers.range, stat.size);
    if (range === 'unsatisfiable') {
      send(res, 416, 'Range not satisfiable', { 'Content-Range': `bytes */${stat.size}` });
      return;
    }
    let status = 200;
    let start = 0;
    let end = stat.size - 1;
    if (range) {
      status = 206;
      ({ start, end } = range);
      headers['Content-Range'] = `bytes ${start}-${end}/${stat.size}`;
    }
    headers['Content-Length'] = stat.size === 0 ? 0 : end - start + 1;
    res.writeHead(status, headers);
    if (req.method === 'HEAD' || stat.size === 0) {
      res.end();
      return;
    }
    const stream = fs.createReadStream(file, { start, end });
    stream.on('error', () => res.destroy());
    res.on('close', () => stream.destroy());
    stream.pipe(res);
  }));
}

function serveById(req, res, folder, id, extension, contentType) {
  if (!idPattern.test(id)) {
    send(res, 404, 'Not found');
    return;
  }
  if (!folder) {
    send(res, 404, 'Not found');
    return;
  }
  // The shell names its files with lower-case ids; an id is valid in either case.
  sendFile(req, res, path.join(folder, `${id.toLowerCase()}.${extension}`), contentType);
}

function serveLibrarySound(req, res, id) {
  if (!idPattern.test(id) || !soundDir) {
    send(res, 404, 'Not found');
    return;
  }
  fs.readFile(path.join(soundDir, 'library.json'), 'utf8', guard(res, (err, text) => {
    if (err) {
      send(res, 404, 'Not found');
      return;
    }
    let library;
    try {
      library = JSON.parse(text);
    } catch {
      send(res, 500, 'The sound library cannot be read');
      return;
    }
    const sounds = Array.isArray(library && library.sounds) ? library.sounds : [];
    const entry = sounds.find(
      (s) => s && typeof s.id === 'string' && s.id.toLowerCase() === id.toLowerCase() &&
        typeof s.fileName === 'string',
    );
    // The file must be a plain name inside the sounds folder: <id>.<extension>.
    const fileName = entry ? entry.fileName : '';
    const extension = path.extname(fileName).slice(1).toLowerCase();
    if (
      !entry ||
      fileName !== path.basename(fileName) ||
      fileName.includes('\\') ||
      !soundTypes[extension]
    ) {
      send(res, 404, 'Not found');
      return;
    }
    sendFile(req, res, path.join(soundDir, fileName), soundTypes[extension]);
  }));
}

// What the page reports when it has started: logged as one line, so that server.log shows the
// page came up and could reach the shell. The report is a JSON object; anything else is refused.
function receiveStatus(req, res) {
  readBody(req, res, 16384, (body) => {
    let report;
    try {
      report = JSON.parse(body);
    } catch {
      send(res, 400, 'Bad report');
      return;
    }
    if (typeof report !== 'object' || report === null || Array.isArray(report)) {
      send(res, 400, 'Bad report');
      return;
    }
    const bridge = report.bridge ? 'available' : 'missing';
    const parts = [`Studio page running at ${clean(report.href)}`, `desktop bridge ${bridge}`];
    if (report.appDataDir) parts.push(`app data folder ${clean(report.appDataDir)}`);
    if (report.error) parts.push(`error ${clean(report.error)}`);
    console.log(parts.join('; '));
    res.writeHead(204, { 'X-Content-Type-Options': 'nosniff' });
    res.end();
  });
}

function servePage(req, res) {
  fs.readFile(path.join(assetsDir, 'index.html'), guard(res, (err, page) => {
    if (err) {
      send(res, 500, 'The Studio page is missing');
      return;
    }
    res.writeHead(200, {
      'Content-Type': 'text/html; charset=utf-8',
      'Content-Length': page.length,
      'Cache-Control': 'no-store',
      'X-Content-Type-Options': 'nosniff',
      'Referrer-Policy': 'no-referrer',
    });
    res.end(req.method === 'HEAD' ? undefined : page);
  }));
}

function route(req, res) {
  if (req.headers.host !== ownHost) {
    send(res, 421, 'Misdirected request');
    return;
  }
  let url;
  try {
    url = new URL(req.url, ownOrigin);
  } catch {
    send(res, 400, 'Bad request');
    return;
  }
  const route = url.pathname;
  const read = req.method === 'GET' || req.method === 'HEAD';

  if (route === '/api/studio/desktop-status') {
    const origin = req.headers.origin;
    if (req.method !== 'POST') send(res, 405, 'Method not allowed', { Allow: 'POST' });
    else if (origin !== undefined && origin !== ownOrigin) send(res, 403, 'Forbidden');
    else receiveStatus(req, res);
    return;
  }
  if (!read) {
    send(res, 405, 'Method not allowed', { Allow: 'GET, HEAD' });
    return;
  }
  if (route === '/studio/video') {
    servePage(req, res);
    return;
  }
  const segments = route.split('/');
  // ['', 'studio', 'assets', file] or ['', 'api', 'studio', kind, id]
  if (segments.length === 4 && segments[1] === 'studio' && segments[2] === 'assets') {
    const type = assets[segments[3]];
    if (type) sendFile(req, res, path.join(assetsDir, segments[3]), type);
    else send(res, 404, 'Not found');
    return;
  }
  if (segments.length === 5 && segments[1] === 'api' && segments[2] === 'studio') {
    const id = segments[4];
    if (segments[3] === 'desktop-media') {
      serveById(req, res, mediaDir, id, 'mp4', 'video/mp4');
      return;
    }
    if (segments[3] === 'desktop-audio') {
      serveById(req, res, audioDir, id, 'wav', 'audio/wav');
      return;
    }
    if (segments[3] === 'desktop-library-sound') {
      serveLibrarySound(req, res, id);
      return;
    }
  }
  send(res, 404, 'Not found');
}

const server = http.createServer((req, res) => {
  res.on('error', () => res.destroy());
  guard(res, route)(req, res);
});

server.on('error', (err) => {
  console.error(`Mervo Studio app server could not listen on ${clean(ownHost)}: ${clean(err.message)}`);
  process.exit(1);
});
server.listen(port, host, () => {
  console.log(`Mervo Studio app server listening on ${ownOrigin} (pid ${process.pid})`);
});
