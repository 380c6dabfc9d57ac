// The script runs of this page, as one record with named phases:
//   idle       no run of this page is on its way;
//   running    runs were sent and their done messages have not all come back;
//   stopping   a terminate was sent for them, and their ends are awaited;
//   restarting the channel is being opened anew to drop a stopped run's
//              output still on its way (its runs end with the old channel).
// Besides the phase: the runs on their way (oldest first), the one shown as
// running, a script waiting to run once they have ended, and the counts of
// runs sent and ends seen, by which a stop knows whether its runs have ended.

export class Runs {
  constructor() {
    this.phase = "idle";
    this.onWay = []; // { path, fps } of each run sent whose done has not come back
    this.shown = null; // { path, began } of the run shown as running
    this.queued = null; // the script to run once the runs on their way have ended
    this.sentCount = 0; // runs sent on any connection
    this.endCount = 0; // their done messages seen, or given up on
    this.stopTimer = null; // the wait for a stopped run's end
  }

  get going() {
    return this.onWay.length;
  }

  get stopping() {
    return this.phase === "stopping" || this.phase === "restarting";
  }

  sent(path, fps) {
    this.onWay.push({ path, fps });
    this.sentCount += 1;
    if (this.phase === "idle") this.phase = "running";
    this.shown = { path, began: performance.now() };
  }

  // A done message: gives the run it ends (null when none was known), and
  // whether every run on its way has ended with it.
  ended() {
    const run = this.onWay.shift() ?? null;
    this.endCount += 1;
    const all = this.onWay.length === 0;
    if (all) {
      this.clearStopTimer();
      if (this.phase !== "restarting") this.phase = "idle";
      this.shown = null;
    }
    return { run, all };
  }

  // A terminate was sent: gives the count of runs sent, which the ends seen must reach.
  stopAsked() {
    this.clearStopTimer();
    if (this.going > 0 && this.phase === "running") this.phase = "stopping";
    return this.sentCount;
  }

  endedSince(waiting) {
    return this.endCount >= waiting;
  }

  restarting() {
    this.phase = "restarting";
  }

  // The channel closed: its runs end on the server. A script asked for while
  // it was opened anew waits for the new one; a lost connection drops it.
  disconnected() {
    this.onWay = [];
    this.endCount = this.sentCount;
    this.clearStopTimer();
    this.shown = null;
    if (this.phase === "restarting") return;
    this.phase = "idle";
    this.queued = null;
  }

  connected() {
    if (this.phase === "restarting") this.phase = "idle";
  }

  // The script to run now that nothing is on its way, taken from the queue.
  takeQueued() {
    if (this.queued === null || this.phase !== "idle") return null;
    const path = this.queued;
    this.queued = null;
    return path;
  }

  clearStopTimer() {
    clearTimeout(this.stopTimer);
    this.stopTimer = null;
  }
}
