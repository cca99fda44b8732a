#!/usr/bin/env python3
"""The page in a real browser: headless Chromium, driven through chromium-driver with
python3-selenium, loads the page from the relay's web port, sends a line from its field with
Enter and sees it come back, sees a TCP client's lines, shows a line holding markup as text and
bytes that are not UTF-8 with the replacement character, keeps the last 1,000 lines, and
reconnects after the relay comes back. Run with Debian's python3."""

import os
import shutil

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys

from web_common import WAIT, WORK, Relay, TcpClient, check, finish, wait_for


def browser():
    options = webdriver.ChromeOptions()
    options.binary_location = shutil.which("chromium") or "/usr/bin/chromium"
    for argument in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage",
                     "--disable-gpu", "--no-first-run", "--window-size=1024,768",
                     "--user-data-dir=" + os.path.join(WORK, "chromium")):
        options.add_argument(argument)
    service = Service(shutil.which("chromedriver") or "/usr/bin/chromedriver",
                      log_output=os.path.join(WORK, "chromedriver.log"))
    return webdriver.Chrome(service=service, options=options)


def state(driver):
    return driver.find_element(By.ID, "state").get_attribute("data-state")


def shown_lines(driver):
    """Each line of the conversation as (sender, text)."""
    return driver.execute_script(
        "return [...document.querySelectorAll('#conversation li')]"
        ".map(li => [li.querySelector('.sender').textContent,"
        " li.querySelector('.text').textContent]);")


def main():
    relay = Relay("relay")
    driver = browser()
    try:
        driver.set_script_timeout(WAIT)
        driver.get("http://127.0.0.1:%d/" % relay.web_port)
        tcp = TcpClient(relay.port)
        relay.wait_connected(tcp.local_port())
        run_checks(driver, relay, tcp)
        tcp.close()
    finally:
        driver.quit()
        relay.stop()
    finish()


def run_checks(driver, relay, tcp):
    def connects():
        wait_for(lambda: state(driver) == "connected", WAIT, "the page to connect")
        field = driver.find_element(By.ID, "line")
        # The field and the button are labelled for a screen reader; the conversation is a log.
        assert driver.find_element(By.CSS_SELECTOR, "label[for=line]").text == "Message"
        assert driver.find_element(By.ID, "send").text == "Send"
        assert driver.find_element(By.ID, "conversation").get_attribute("role") == "log"
        # The keyboard alone reaches the field.
        body = driver.find_element(By.TAG_NAME, "body")
        for _ in range(10):
            if driver.switch_to.active_element == field:
                break
            body.send_keys(Keys.TAB) if driver.switch_to.active_element == body else \
                driver.switch_to.active_element.send_keys(Keys.TAB)
        assert driver.switch_to.active_element == field, "Tab does not reach the field"

    check("the page connects", connects)

    def sends_with_enter():
        field = driver.find_element(By.ID, "line")
        field.send_keys("hello from the page" + Keys.ENTER)
        tcp.wait_for(b"127.0.0.1: hello from the page\n", "the page's line at the TCP client")
        wait_for(lambda: ["127.0.0.1", "hello from the page"] in shown_lines(driver), WAIT,
                 "the page's own line shown")
        assert field.get_attribute("value") == ""

    check("a line typed and sent with Enter comes back", sends_with_enter)

    def shows_tcp_lines():
        tcp.send(b"from a terminal\n")
        wait_for(lambda: ["127.0.0.1", "from a terminal"] in shown_lines(driver), WAIT,
                 "the TCP client's line shown")

    check("a TCP client's line is shown", shows_tcp_lines)

    def markup_as_text():
        markup = "<img src=x onerror=\"document.title='injected'\"><b>bold</b>"
        tcp.send(markup.encode() + b"\n")
        wait_for(lambda: ["127.0.0.1", markup] in shown_lines(driver), WAIT, "the markup shown")
        conversation = driver.find_element(By.ID, "conversation")
        assert conversation.find_elements(By.TAG_NAME, "img") == []
        assert conversation.find_elements(By.TAG_NAME, "b") == []
        assert driver.title != "injected"

    check("a line holding markup shows as text", markup_as_text)

    def replacement_character():
        tcp.send(b"caf\xe9 ok\n")
        wait_for(lambda: ["127.0.0.1", "caf\ufffd ok"] in shown_lines(driver), WAIT,
                 "the replacement character")

    check("bytes that are not UTF-8 show the replacement character", replacement_character)

    def keeps_last_thousand():
        for i in range(1010):
            line = b"line %d\n" % i
            tcp.send(line)
            # One read each: the next goes only once this one is back.
            tcp.wait_for(b"127.0.0.1: " + line, "line %d back" % i)
        wait_for(lambda: shown_lines(driver)[-1:] == [["127.0.0.1", "line 1009"]], WAIT,
                 "the last line shown")
        lines = shown_lines(driver)
        assert len(lines) == 1000, len(lines)
        assert lines[0] == ["127.0.0.1", "line 10"], lines[0]
        counted = driver.find_element(By.ID, "lines").text
        assert counted.endswith(" lines") and int(counted.split()[0]) >= 1010, counted

    check("the last 1,000 lines are kept", keeps_last_thousand)

    def shows_when_behind():
        driver.execute_script("document.getElementById('conversation').scrollTop = 0;")
        tcp.send(b"while reading back\n")
        tcp.wait_for(b"127.0.0.1: while reading back\n", "the line back")
        behind = driver.find_element(By.ID, "behind")
        wait_for(behind.is_displayed, WAIT, "the page to say it is behind")
        assert "1 new line" in behind.text, behind.text
        # Still where the reader was: the new line did not pull the view down.
        assert driver.execute_script("return document.getElementById('conversation').scrollTop")\
            == 0
        driver.find_element(By.ID, "newest").send_keys(Keys.ENTER)
        wait_for(lambda: not behind.is_displayed(), WAIT, "the page to catch up")

    check("the page says when it is behind", shows_when_behind)

    def colour_schemes():
        def background():
            return driver.execute_script(
                "return getComputedStyle(document.body).backgroundColor;")
        driver.execute_cdp_cmd("Emulation.setEmulatedMedia", {
            "features": [{"name": "prefers-color-scheme", "value": "light"}]})
        light = background()
        driver.execute_cdp_cmd("Emulation.setEmulatedMedia", {
            "features": [{"name": "prefers-color-scheme", "value": "dark"}]})
        dark = background()
        driver.execute_cdp_cmd("Emulation.setEmulatedMedia", {"features": []})
        assert light == "rgb(255, 255, 255)" and dark == "rgb(21, 21, 21)", (light, dark)

    check("light and dark colour schemes", colour_schemes)

    def phone_width():
        driver.set_window_size(360, 740)
        try:
            overflow = driver.execute_script(
                "return document.documentElement.scrollWidth - "
                "document.documentElement.clientWidth;")
            assert overflow <= 0, "%d pixels wider than a phone" % overflow
            assert driver.find_element(By.ID, "send").is_displayed()
        finally:
            driver.set_window_size(1024, 768)

    check("a phone's width", phone_width)

    def reconnects():
        ports = (relay.port, relay.web_port)
        relay.stop()
        wait_for(lambda: state(driver) in ("lost", "reconnecting"), WAIT, "the loss shown")
        again = Relay("again", ports=ports)
        try:
            # The backoff is at most a few seconds by now.
            wait_for(lambda: state(driver) == "connected", WAIT + 30, "the page to reconnect")
        finally:
            again.stop()

    check("the page reconnects when the relay is back", reconnects)


if __name__ == "__main__":
    main()
