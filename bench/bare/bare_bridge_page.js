// The page of bare_bridge: times every page -> native -> page mechanism of the engine side by
// side and sends the results as "done:<json>" through the script message handler.
// The page's clock is coarse (whole milliseconds), so small calls are timed in batches.
(async () => {
  const MiB = 1024 * 1024;
  const SIZE = 64 * MiB;
  // 100 calls a batch: the median is exact to 0.01 ms despite the clock's whole milliseconds.
  const BATCHES = 20;
  const BATCH = 100;
  const REPEATS = 3;
  const handler = window.webkit.messageHandlers.bench;
  const post = (value) => handler.postMessage(value);
  const scheme = (path, body) =>
    fetch('bench-ipc://localhost/' + path, { method: 'POST', body }).then((r) => r.json());
  const median = (list) => {
    const s = list.slice().sort((a, b) => a - b);
    return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
  };
  const results = { size: SIZE, errors: [] };
  const bytes = new Uint8Array(SIZE);
  for (let i = 0; i < SIZE; i++) bytes[i] = (i * 31 + 7) & 255;
  let expected = 0;
  for (let i = 0; i < SIZE; i += 4096) expected += bytes[i];
  const check = (answer, size, name) => {
    if (answer.size !== size) results.errors.push(name + ': ' + JSON.stringify(answer));
  };

  // Median time of one call, over BATCHES batches of BATCH calls in a row (2000 calls).
  async function small(name, call) {
    for (let i = 0; i < 20; i++) await call();
    const times = [];
    for (let b = 0; b < BATCHES; b++) {
      const t = performance.now();
      for (let i = 0; i < BATCH; i++) await call();
      times.push((performance.now() - t) / BATCH);
    }
    results[name] = median(times);
  }
  async function big(name, send) {
    const times = [];
    for (let r = 0; r < REPEATS; r++) {
      const t = performance.now();
      await send();
      times.push(performance.now() - t);
    }
    results[name] = median(times);
  }
  async function chunked(name, sendOne) {
    await big(name, async () => {
      for (let at = 0; at < SIZE; at += MiB) check(await sendOne(bytes.slice(at, at + MiB)), MiB, name);
    });
  }
  const args = JSON.stringify({ path: '/home/user/Downloads/export.webm', position: 0 });
  // When each step ran (the page's clock, ms since the epoch), for the window thread's heartbeat.
  results.spans = {};
  const step = async (name, run) => {
    const t0 = Date.now();
    try {
      await run();
    } catch (e) {
      results.errors.push(name + ': ' + String(e));
    }
    results.spans[name] = [t0, Date.now()];
  };
  await step('idle', () => new Promise((done) => setTimeout(done, 1000)));

  await step('msgSmall', () =>
    small('msgSmall', async () => JSON.parse(await post('{"cmd":"get_app_data_dir","args":{}}'))));
  await step('schemeSmall', () => small('schemeSmall', () => scheme('get_app_data_dir', '{}')));
  // A reply that comes from a worker thread through the main loop, as a command of the
  // product's file queue answers.
  await step('msgSmallHop', () => small('msgSmallHop', async () => JSON.parse(await post('hop'))));
  // The file dialog opened and closed by the toolkit alone.
  await step('dialog', () => post('dialog'));
  // 2,000 small calls in flight at once.
  await step('msgSmallInFlight', async () => {
    const calls = [];
    for (let i = 0; i < 2000; i++) calls.push(post('{"cmd":"get_app_data_dir","args":{}}'));
    await Promise.all(calls);
  });

  // A typed array in a script message: what arrives, and how long 64 KiB takes.
  await step('msgTyped', async () => {
    const piece = bytes.slice(0, 64 * 1024);
    const t = performance.now();
    const answer = JSON.parse(await post({ cmd: 'save', args, bytes: piece }));
    results.msgTyped64K = performance.now() - t;
    results.msgTypedArrives = answer.typedArray ? 'typed array' : 'plain object';
  });
  // Bytes as base64 text in a script message (Uint8Array.prototype.toBase64 where the engine
  // has it).
  await step('msgBase64', async () => {
    results.toBase64 = typeof bytes.toBase64 === 'function';
    if (!results.toBase64) return;
    await big('msgBase64Whole', async () =>
      check(JSON.parse(await post('b64:' + bytes.toBase64())), SIZE, 'msgBase64Whole'));
    await chunked('msgBase64Chunks', async (c) => JSON.parse(await post('b64:' + c.toBase64())));
  });

  const sized = (read) => `x?read=${read}&size=${SIZE}`;
  await step('schemeReadAll', () =>
    big('schemeReadAll', async () => check(await scheme(sized(0), bytes), SIZE, 'schemeReadAll')));
  await step('schemeRead8M', () =>
    big('schemeRead8M', async () => check(await scheme(sized(8 * MiB), bytes), SIZE, 'schemeRead8M')));
  await step('schemeRead1M', () =>
    big('schemeRead1M', async () => check(await scheme(sized(MiB), bytes), SIZE, 'schemeRead1M')));
  await step('schemeRead64K', () =>
    big('schemeRead64K', async () => check(await scheme(sized(65536), bytes), SIZE, 'schemeRead64K')));
  await step('schemeThreadReadAll', () =>
    big('schemeThreadReadAll', async () =>
      check(await scheme(sized(0) + '&thread=1', bytes), SIZE, 'schemeThreadReadAll')));
  await step('schemeThread64K', () =>
    big('schemeThread64K', async () =>
      check(await scheme(sized(65536) + '&thread=1', bytes), SIZE, 'schemeThread64K')));
  await step('schemeChunks', () => chunked('schemeChunks', (c) => scheme(`x?read=0&size=${MiB}`, c)));
  // Two 1 MiB requests in flight at a time.
  await step('schemeChunks2', () =>
    big('schemeChunks2', async () => {
      let next = 0;
      const lane = async () => {
        while (next < SIZE) {
          const at = next;
          next += MiB;
          check(await scheme(`x?read=0&size=${MiB}`, bytes.slice(at, at + MiB)), MiB, 'schemeChunks2');
        }
      };
      await Promise.all([lane(), lane()]);
    }));
  // The same, with every part kept until the call ends, as a command that takes the whole array
  // must (the fastest way to hold 64 MiB in native code, not only to pass them through). The
  // parts are freed after each timed run.
  await step('schemeChunks2Keep', async () => {
    const times = [];
    for (let r = 0; r < REPEATS; r++) {
      const t = performance.now();
      let next = 0;
      const lane = async () => {
        while (next < SIZE) {
          const at = next;
          next += MiB;
          check(await scheme(`x?read=0&keep=1&size=${MiB}`, bytes.slice(at, at + MiB)), MiB, 'schemeChunks2Keep');
        }
      };
      await Promise.all([lane(), lane()]);
      times.push(performance.now() - t);
      await scheme('release', '{}');
    }
    results.schemeChunks2Keep = median(times);
  });
  await step('schemeChunks64K', () => chunked('schemeChunks64K', (c) => scheme('x?read=65536', c)));

  // A streamed request body (fetch with a ReadableStream and duplex "half").
  await step('schemeStreamBody', async () => {
    let at = 0;
    const stream = new ReadableStream({
      pull(controller) {
        if (at >= SIZE) return controller.close();
        controller.enqueue(bytes.slice(at, at + MiB));
        at += MiB;
      },
    });
    const t = performance.now();
    const answer = await fetch('bench-ipc://localhost/x?read=65536', {
      method: 'POST', body: stream, duplex: 'half',
    }).then((r) => r.json());
    results.schemeStreamBody = performance.now() - t;
    check(answer, SIZE, 'schemeStreamBody');
  });
  // Copying the same bytes inside the page, for scale.
  await step('pageCopy', () => big('pageCopy', async () => bytes.slice()));
  results.expectedSum = expected;
  await post('done:' + JSON.stringify(results));
})();
