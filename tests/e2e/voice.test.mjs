// Speech in the real window with WebKit's mock microphone: dictation into the chat input, a dropped file
// in the input, and one turn of the voice conversation (stand-in agent, whisper-cli and piper stand-ins).
// The mock microphone hums all the time; the scenario "speaks" by leaving its track on and "falls silent"
// by switching it off.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { join, resolve, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { startApp, waitFor, sleep, waitForStartup } from './lib/harness.mjs';

const repo = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..');
const speech = join(repo, 'tests', 'speech');

let app;
before(async () => {
  app = await startApp({
    name: 'voice',
    env: {
      WHISPER_CPP_PATH: join(speech, 'whisper-cli'),
      WHISPER_MODEL: join(speech, 'models', 'ggml-base.bin'),
      PIPER_TTS_PATH: join(speech, 'piper'),
      PIPER_MODEL: join(speech, 'models', 'de_DE-velmar-high.onnx'),
      RIROVA_STANDIN_DELAY_MS: '20',
    },
  });
  await waitForStartup(app);
  // keep hold of every microphone stream the page opens, so the scenario can switch it on and off
  await app.exec(`window.__e2eStreams = [];
    const md = navigator.mediaDevices; const original = md.getUserMedia.bind(md);
    md.getUserMedia = async (c) => { const s = await original(c); window.__e2eStreams.push(s); return s; };
    window.__e2eSpeak = (on) => { for (const s of window.__e2eStreams) for (const t of s.getTracks()) t.enabled = on; };`);
});
after(async () => {
  await app?.quit();
});

const speak = (on) => app.exec('window.__e2eSpeak(arguments[0]); return true;', on);
const inputValue = () => app.exec("return document.querySelector('.chat-input textarea').value;");
const TRANSCRIPT = /Hallo Rirova, wie geht es dir\? Aufnahme: \d+\.\d\d s$/;

test('dictation records, stops after the pause, and appends the transcript to the input', async () => {
  await app.exec(`const t = document.querySelector('.chat-input textarea'); t.value = 'Vorher';
    t.dispatchEvent(new Event('input', { bubbles: true })); document.querySelector('.mic-button').click(); return true;`);
  await waitFor(() => app.exec("return document.querySelector('.mic-button').title === 'Aufnahme stoppen';"), {
    timeout: 15000,
    what: 'Aufnahme läuft',
  });
  assert.equal(await app.exec("return document.querySelector('.chat-input textarea').disabled;"), true);
  await sleep(1200);
  await speak(false);
  // the silence stops the recording by itself; the stand-in's transcript lands in the input
  await waitFor(async () => TRANSCRIPT.test(await inputValue()), { timeout: 30000, what: 'Transkript im Eingabefeld' });
  assert.match(await inputValue(), /^Vorher Hallo Rirova/);
  assert.ok(app.logs().some((l) => l.startsWith('🎤 Transkription (lokal): "Hallo Rirova')));
  assert.ok(!app.logs().some((l) => l.includes('ffmpeg Konvertierung fehlgeschlagen')), 'the recording was converted');
});

test('a dropped text file becomes a fenced block in the input', async () => {
  const r = await app.execAsync(`const panel = document.querySelector('.chat-panel');
    const dt = new DataTransfer();
    dt.items.add(new File(['fn main() {}'], 'main.rs', { type: 'text/plain' }));
    panel.dispatchEvent(new DragEvent('dragenter', { dataTransfer: dt, bubbles: true, cancelable: true }));
    const overlay = !!document.querySelector('.drop-overlay');
    panel.dispatchEvent(new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true }));
    return overlay;`);
  assert.deepEqual(r, { ok: true, value: true });
  await waitFor(async () => (await inputValue()).startsWith('Ich habe dir'), { what: 'Datei im Eingabefeld' });
  assert.equal(
    await inputValue(),
    'Ich habe dir Datei in den Chat gezogen. Analysiere bitte:\n\n📎 **main.rs** (12 B)\n```rust\nfn main() {}\n```',
  );
  assert.equal(await app.exec("return !!document.querySelector('.drop-overlay');"), false);
});

test('the voice panel completes one turn: listen, transcribe, send, answer, speak, listen again', async () => {
  await app.exec("document.querySelector('button[data-tab=\"voice\"]').click(); return true;");
  await waitFor(() => app.exec("return document.querySelectorAll('.voice-panel .badge.ok').length === 2;"), {
    timeout: 20000,
    what: 'Whisper ✓ und Piper ✓',
  });
  const badges = await app.exec("return [...document.querySelectorAll('.voice-panel .badge')].map((b) => b.textContent.trim());");
  assert.deepEqual(badges, ['Whisper ✓', 'Piper ✓']);

  await speak(true);
  await app.exec("document.querySelector('.conversation-btn').click(); return true;");
  const label = () => app.exec("return document.querySelector('.state-label')?.textContent ?? null;");
  await waitFor(async () => (await label()) === 'Höre zu…', { timeout: 15000, what: 'Höre zu' });
  await sleep(1200);
  await speak(false);

  const logEntries = () => app.exec("return [...document.querySelectorAll('.log-entry')].map((e) => e.textContent.trim());");
  await waitFor(async () => (await logEntries()).length >= 2, { timeout: 45000, what: 'Antwort im Gesprächsprotokoll' });
  const [user, assistant] = await logEntries();
  assert.match(user, /Du: Hallo Rirova, wie geht es dir\?/);
  assert.match(assistant, /Rirova: \S/);
  // the answer went through the piper stand-in, and the loop listens again
  await app.waitForLog(/^🔊 TTS \(Piper lokal\): \d+ Zeichen → \d+ Bytes WAV$/, { timeout: 30000 });
  await waitFor(async () => (await label()) === 'Höre zu…', { timeout: 30000, what: 'wieder Höre zu' });
  // the take is in the chat as the user's message, with the agent's answer after it
  const chat = await app.exec(
    "return [...document.querySelectorAll('.chat-messages .message')].map((m) => m.querySelector('.message-content').textContent.trim());",
  );
  assert.ok(chat.some((t) => TRANSCRIPT.test(t)), JSON.stringify(chat));

  await app.exec("document.querySelector('.conversation-btn').click(); return true;");
  await waitFor(async () => (await app.exec("return document.querySelector('.conversation-btn').textContent;")).includes('Gespräch starten'), {
    what: 'Gespräch beendet',
  });
  await app.screenshot('voice-turn');
});
