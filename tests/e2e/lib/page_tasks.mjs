// Page-side helpers (source text for the scripts the tests and benches run in the page) that go through a
// task of their own, as the shell's native events arrive. Each channel is closed once used: in WebKit every
// port left open makes each later port message cost more, so a helper that left them open measured itself.
export const PAGE_TASKS = `
// resolves in a task of its own
const task = () => new Promise((r) => { const ch = new MessageChannel(); ch.port1.onmessage = () => { ch.port1.close(); ch.port2.close(); r(); }; ch.port2.postMessage(0); });
// runs step(0) … step(n - 1), each in a task of its own; resolves with the times the tasks started
const inTasks = (n, step) => new Promise((resolve) => {
  const starts = [];
  let i = 0;
  const ch = new MessageChannel();
  ch.port1.onmessage = () => {
    starts.push(performance.now());
    step(i++);
    if (i < n) ch.port2.postMessage(0);
    else {
      ch.port1.close();
      ch.port2.close();
      resolve(starts);
    }
  };
  ch.port2.postMessage(0);
});
// a task that posts itself again: the longest gap between two of its runs is the longest hold of the page;
// the function it gives stops it and gives that gap
function ticker() {
  const ch = new MessageChannel();
  let last = performance.now(), longest = 0, on = true;
  ch.port1.onmessage = () => {
    const now = performance.now();
    longest = Math.max(longest, now - last);
    last = now;
    if (on) ch.port2.postMessage(0);
  };
  ch.port2.postMessage(0);
  return () => {
    on = false;
    ch.port1.close();
    ch.port2.close();
    return Math.max(longest, performance.now() - last);
  };
}
`;
