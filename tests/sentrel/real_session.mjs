// A real session end to end: the Debian notebook server as sentrel's child, Debian's Chromium driven
// headless as the browser. The browser opens the notebook UI through sentrel, creates a notebook, runs a
// cell and sees its output (the kernel talks over a WebSocket through sentrel); the teardown endpoint then
// ends the session, and neither the notebook server nor any kernel may be left running. A browser without
// the token gets the 401 body.
//
// With SENTREL_TLS=1 the session serves HTTPS with a generated certificate, and the browser must load
// the notebook over HTTP/2 (the protocol it reports for the page) while the kernel's WebSocket runs on
// an HTTP/1.1 connection of its own.
//
// Needs: SENTREL_BIN (the built binary), /usr/bin/jupyter-notebook and /usr/bin/chromium (scripts/bootstrap),
// playwright-core from the project's npm lock file.
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, readdirSync, readFileSync, rmSync, mkdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import assert from 'node:assert/strict';
import { chromium } from 'playwright-core';

const sentrelBin = process.env.SENTREL_BIN;
const chromiumBin = process.env.CHROMIUM_BIN || '/usr/bin/chromium';
const notebookBin = process.env.NOTEBOOK_BIN || '/usr/bin/jupyter-notebook';
const token = 'real-session-token-' + process.pid;
const started = Date.now();

function step(text) {
  console.log(`[${((Date.now() - started) / 1000).toFixed(1)} s] ${text}`);
}

// Every process whose command line names `dir` (the notebook server and its kernels, whose connection
// files live in the session's runtime directory).
function processesNaming(dir) {
  const found = [];
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry) || Number(entry) === process.pid) continue;
    let cmdline, stat;
    try {
      cmdline = readFileSync(`/proc/${entry}/cmdline`, 'utf8').split('\0').join(' ');
      stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
    } catch {
      continue;  // ended meanwhile
    }
    const state = stat.slice(stat.lastIndexOf(')') + 2, stat.lastIndexOf(')') + 3);
    if (state !== 'Z' && cmdline.includes(dir)) found.push(`${entry}: ${cmdline}`);
  }
  return found;
}

async function until(what, cond, limitMs) {
  const end = Date.now() + limitMs;
  for (;;) {
    const value = await cond();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

const work = mkdtempSync(join(tmpdir(), 'sentrel-real-session-'));
const notebooks = join(work, 'notebooks');
const runtime = join(work, 'runtime');
mkdirSync(notebooks);
mkdirSync(runtime);

const tls = process.env.SENTREL_TLS === '1';
let sentrel;
let exited = null;
let browser;
let stderr = '';
try {
  assert.ok(sentrelBin, 'SENTREL_BIN names the built sentrel');
  const tlsEnv = {};
  if (tls) {
    execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes',
                             '-days', '2', '-subj', '/CN=localhost', '-keyout', join(work, 'key.pem'), '-out',
                             join(work, 'cert.pem')], { stdio: 'ignore' });
    tlsEnv.KV_SESSION_SSL_CERT_PATH = join(work, 'cert.pem');
    tlsEnv.KV_SESSION_SSL_CERT_KEY_PATH = join(work, 'key.pem');
    // The generated certificate is trusted by nobody: the checks through fetch skip verification.
    process.env.NODE_TLS_REJECT_UNAUTHORIZED = '0';
  }
  sentrel = spawn(
    sentrelBin,
    ['--listen-port', '0', '--child-port', '0', '--',
     notebookBin, '--no-browser', '--allow-root', '--ip=127.0.0.1', '--port={child-port}',
     '--port-retries=0', `--notebook-dir=${notebooks}`, "--NotebookApp.token=", "--NotebookApp.password=",
     "--NotebookApp.allow_origin=*"],
    {
      env: {
        PATH: process.env.PATH,
        SENTREL_TOKEN: token,
        // Everything the notebook server and its kernels keep goes below the session's directory.
        VXF_SERVICE_HOME: work,
        JUPYTER_RUNTIME_DIR: runtime,
        JUPYTER_CONFIG_DIR: join(work, 'config'),
        JUPYTER_DATA_DIR: join(work, 'data'),
        IPYTHONDIR: join(work, 'ipython'),
        ...tlsEnv,
      },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
  const exitPromise = new Promise((resolve) => sentrel.on('exit', (code, signal) => {
    exited = { code, signal };
    resolve(exited);
  }));
  sentrel.stderr.on('data', (d) => { stderr += d; });
  let stdout = '';
  sentrel.stdout.on('data', (d) => { stdout += d; });

  const port = await until('the banner', () => {
    const m = stdout.match(/listening on (\d+)/);
    return m ? Number(m[1]) : (exited ? Promise.reject(new Error('sentrel ended: ' + stderr)) : null);
  }, 20000);
  const base = `${tls ? 'https' : 'http'}://127.0.0.1:${port}`;
  step(`sentrel listens on ${port}`);

  // The notebook server takes a few seconds to start; until then sentrel answers 503.
  await until('the notebook API through sentrel', async () => {
    try {
      const r = await fetch(`${base}/api`, { headers: { 'X-Sentrel-Token': token } });
      return r.status === 200 && /"version"/.test(await r.text());
    } catch {
      return false;
    }
  }, 60000);
  step('the notebook API answers through sentrel');

  browser = await chromium.launch({
    executablePath: chromiumBin,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
           '--disable-component-update', '--disable-sync'],
    headless: true,
  });

  // Without the token every page is refused with the gate's body.
  {
    const context = await browser.newContext({ ignoreHTTPSErrors: tls });
    const page = await context.newPage();
    const response = await page.goto(`${base}/tree`);
    assert.equal(response.status(), 401);
    assert.equal(await response.text(), 'unauthorized\n');
    await context.close();
    step('a browser without the token gets 401');
  }

  const context = await browser.newContext({ extraHTTPHeaders: { 'X-Sentrel-Token': token }, ignoreHTTPSErrors: tls });
  const tree = await context.newPage();
  const treeResponse = await tree.goto(`${base}/tree`);
  assert.equal(treeResponse.status(), 200);
  const protocol = await tree.evaluate(() => performance.getEntriesByType('navigation')[0].nextHopProtocol);
  assert.equal(protocol, tls ? 'h2' : 'http/1.1');
  step(`the page came over ${protocol}`);
  // A new notebook opens in a window of its own.
  await tree.click('#new-dropdown-button');
  const [notebook] = await Promise.all([
    context.waitForEvent('page'),
    tree.click('#kernel-python3 a'),
  ]);
  await notebook.waitForURL(/\/notebooks\/.*\.ipynb/, { timeout: 30000 });
  step(`notebook created: ${new URL(notebook.url()).pathname}`);
  // The kernel is ready once its WebSocket is up and it reported idle.
  await notebook.waitForSelector('#kernel_indicator_icon.kernel_idle_icon', { timeout: 60000 });
  step('the kernel is idle');

  await notebook.click('div.input_area');
  await notebook.keyboard.type('print(sum(i * i for i in range(1, 101)) * 7)');
  await notebook.keyboard.press('Shift+Enter');
  const output = notebook.locator('div.output_subarea pre').first();
  await output.waitFor({ timeout: 30000 });
  assert.equal((await output.innerText()).trim(), String(338350 * 7));
  step(`the cell printed ${(await output.innerText()).trim()}`);

  const kernels = processesNaming(runtime);
  assert.ok(kernels.length >= 1, 'a kernel runs with its connection file in the runtime directory');
  await browser.close();
  browser = undefined;

  const teardown = await fetch(`${base}/__sentrel/teardown`, {
    method: 'POST', headers: { 'X-Sentrel-Token': token },
  });
  assert.equal(teardown.status, 200);
  assert.equal(await teardown.text(), 'tearing down\n');
  const end = await Promise.race([exitPromise, new Promise((r) => setTimeout(() => r(null), 60000).unref())]);
  assert.ok(end, 'sentrel ends after the teardown');
  assert.deepEqual(end, { code: 0, signal: null }, stderr);
  step('sentrel ended with status 0 after the teardown');
  // Nothing of the session is left: not the notebook server, not a kernel.
  const left = processesNaming(work);
  assert.deepEqual(left, [], 'processes left behind by the session');
  step(`no process of the session is left (${kernels.length} kernel process(es) were running)`);
} catch (e) {
  console.error(e);
  console.error('--- sentrel log ---\n' + stderr);
  process.exitCode = 1;
} finally {
  if (browser) await browser.close().catch(() => {});
  if (sentrel && !exited) {
    sentrel.kill('SIGKILL');
  }
  // A failed run may leave the session's processes: end them by their ids (never by name).
  for (const line of processesNaming(work)) {
    try { process.kill(Number(line.split(':')[0]), 'SIGKILL'); } catch {}
  }
  rmSync(work, { recursive: true, force: true });
}
