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
'use strict';

const fs = require('fs');
const http = require('http');
const path = require('path');

const host = process.env.HOSTNAME || '127.0.0.1';
const port = Number.parseInt(process.env.PORT || '', 10);
if (!Number.isInteger(port) || port <= 0 || port > 65535) {
  console.error(`Mervo Studio app server: PORT is not a port number: ${JSON.stringify(process.env.PORT)}`);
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
  fs.stat(file, (err, stat) => {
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
  });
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
  sendFile(req, res, path.join(folder, `${id}.${extension}`), contentType);
}

function serveLibrarySound(req, res, id) {
  if (!idPattern.test(id) || !soundDir) {
    send(res, 404, 'Not found');
    return;
  }
  fs.readFile(path.join(soundDir, 'library.json'), 'utf8', (err, text) => {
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
      (s) => s && s.id === id && typeof s.fileName === 'string' && typeof s.id === 'string',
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
  });
}

// What the page reports when it has started: logged as one line, so that server.log shows the
// page came up and could reach the shell.
function receiveStatus(req, res) {
  let body = '';
  let tooLarge = false;
  req.setEncoding('utf8');
  req.on('data', (chunk) => {
    body += chunk;
    if (body.length > 16384) {
      tooLarge = true;
      req.destroy();
    }
  });
  req.on('end', () => {
    if (tooLarge) return;
    let report;
    try {
      report = JSON.parse(body);
    } catch {
      send(res, 400, 'Bad report');
      return;
    }
    const clean = (v) => String(v === undefined ? '' : v).replace(/[\u0000-\u001f\u007f]/g, ' ').slice(0, 1000);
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
  fs.readFile(path.join(assetsDir, 'index.html'), (err, page) => {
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
  });
}

const server = http.createServer((req, res) => {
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
});

server.on('error', (err) => {
  console.error(`Mervo Studio app server could not listen on ${ownHost}: ${err.message}`);
  process.exit(1);
});
server.listen(port, host, () => {
  console.log(`Mervo Studio app server listening on ${ownOrigin} (pid ${process.pid})`);
});
