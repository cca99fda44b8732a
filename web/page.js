// The browser client of the relay: one WebSocket to /messages on the page's own host, each
// message one relayed line "ADDRESS: text", each line of the field sent as one message.
"use strict";

const KEPT_LINES = 1000;
const FIRST_RETRY_MS = 1000;
const LAST_RETRY_MS = 30000;

const conversation = document.getElementById("conversation");
const stateText = document.getElementById("state");
const linesText = document.getElementById("lines");
const behindText = document.getElementById("behind");
const newestButton = document.getElementById("newest");
const composer = document.getElementById("composer");
const field = document.getElementById("line");
const sendButton = document.getElementById("send");

// Bytes that are not UTF-8 come as binary messages; they are shown with the replacement
// character rather than refused.
const decoder = new TextDecoder("utf-8", { fatal: false });

let socket = null;
let retryMs = FIRST_RETRY_MS;
let received = 0;
let unseen = 0;

function setState(state, text) {
  stateText.dataset.state = state;
  stateText.textContent = text;
  sendButton.disabled = state !== "connected";
}

// The sender is everything before the first ": " (an address has none); a line without one is
// all text.
function splitLine(line) {
  const at = line.indexOf(": ");
  return at < 0 ? { sender: "", text: line } : { sender: line.slice(0, at), text: line.slice(at + 2) };
}

function atBottom() {
  return conversation.scrollHeight - conversation.scrollTop - conversation.clientHeight < 4;
}

function showCounts() {
  linesText.textContent = received === 1 ? "1 line" : `${received} lines`;
  behindText.hidden = unseen === 0;
  newestButton.hidden = unseen === 0;
  behindText.textContent = unseen === 0 ? "" : `behind: ${unseen} new ${unseen === 1 ? "line" : "lines"} below`;
}

function addLine(line) {
  const { sender, text } = splitLine(line);
  const now = new Date();
  const item = document.createElement("li");
  const time = document.createElement("time");
  time.dateTime = now.toISOString();
  time.textContent = now.toLocaleTimeString();
  const from = document.createElement("span");
  from.className = "sender";
  from.textContent = sender;
  const body = document.createElement("span");
  body.className = "text";
  // The line's own end is not shown; everything else is, as text and never as markup.
  body.textContent = text.replace(/\r?\n$/, "");
  item.append(time, from, body);

  const following = atBottom();
  conversation.append(item);
  while (conversation.childElementCount > KEPT_LINES)
    conversation.firstElementChild.remove();
  received += 1;
  if (following)
    conversation.scrollTop = conversation.scrollHeight;
  else
    unseen += 1;
  showCounts();
}

function connect() {
  setState("connecting", "Connecting…");
  const scheme = location.protocol === "https:" ? "wss:" : "ws:";
  socket = new WebSocket(`${scheme}//${location.host}/messages`);
  socket.binaryType = "arraybuffer";
  socket.addEventListener("open", () => {
    retryMs = FIRST_RETRY_MS;
    setState("connected", "Connected");
  });
  socket.addEventListener("message", (event) => {
    addLine(typeof event.data === "string" ? event.data : decoder.decode(event.data));
  });
  socket.addEventListener("close", () => {
    socket = null;
    const wait = retryMs;
    retryMs = Math.min(retryMs * 2, LAST_RETRY_MS);
    setState("lost", "Connection lost");
    // The state stays "lost" for a moment so that a screen reader announces it, then counts down.
    setTimeout(() => {
      setState("reconnecting", `Reconnecting in ${Math.round(wait / 1000)} s…`);
      setTimeout(connect, Math.max(wait - 500, 0));
    }, Math.min(500, wait));
  });
}

composer.addEventListener("submit", (event) => {
  event.preventDefault();
  if (socket === null || socket.readyState !== WebSocket.OPEN)
    return;
  socket.send(`${field.value}\n`);
  field.value = "";
  field.focus();
});

conversation.addEventListener("scroll", () => {
  if (atBottom() && unseen !== 0) {
    unseen = 0;
    showCounts();
  }
});

newestButton.addEventListener("click", () => {
  conversation.scrollTop = conversation.scrollHeight;
  unseen = 0;
  showCounts();
  field.focus();
});

showCounts();
connect();
