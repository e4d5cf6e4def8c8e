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
`;
