#!/usr/bin/env python3
"""Prints, for each test CTest last saw fail in a build folder, the test that
was running when it ended and the last lines of its output.

`make test` runs the sanitizer tests while other builds write beside them, and
shows those builds' log after the tests: a failed test's own output then sits
in the middle of a long log, where a reader that keeps only a log's head and
tail loses it. This repeats what matters at the very end.

    scripts/failed-test-tails.py BUILD_DIR [LINES]
"""
import pathlib
import re
import sys


def sections(log_text):
    """(name, output, verdict) for each test in CTest's LastTest.log."""
    pattern = re.compile(
        r'^\d+/\d+ Testing: (?P<name>.+?)\n.*?^Output:\n-+\n(?P<output>.*?)^<end of output>\n'
        r'(?P<after>.*?)(?=^\d+/\d+ Testing: |\Z)',
        re.S | re.M)
    for match in pattern.finditer(log_text):
        verdict = 'passed' if re.search(r'^Test Passed\.', match['after'], re.M) else 'failed'
        yield match['name'], match['output'], verdict


def last_test_started(output):
    """The gtest case that was running when the output ends, if any."""
    running = None
    for line in output.splitlines():
        started = re.match(r'\[ RUN      \] (\S+)', line)
        if started:
            running = started[1]
        elif running and re.match(r'\[ +(OK|FAILED|SKIPPED) +\] ' + re.escape(running) + r'\b', line):
            running = None
    return running


KEY_LINE = re.compile(r'(ERROR: \w+Sanitizer|runtime error:|terminate called|Assertion .* failed|'
                      r'^\[  FAILED  \] [A-Za-z])')


def key_lines(output, limit=6):
    """The lines that say what went wrong: a sanitizer's or the runtime's
    first words, and the cases gtest lists as failed."""
    seen = []
    for line in output.splitlines():
        line = re.sub(r' \(\d+ ms\)$', '', line)[:300]  # gtest names a failed case twice, once with its time
        if KEY_LINE.search(line) and line not in seen and 'listed below' not in line:
            seen.append(line)
    return seen[:limit]


def main():
    if len(sys.argv) not in (2, 3):
        sys.exit(__doc__.strip().splitlines()[-1].strip())
    build = pathlib.Path(sys.argv[1])
    lines = int(sys.argv[2]) if len(sys.argv) == 3 else 60
    log = build / 'Testing' / 'Temporary' / 'LastTest.log'
    try:
        text = log.read_text(errors='replace')
    except OSError as error:
        print(f'--- no CTest log to show failures from: {error}')
        return
    failed = [(name, output) for name, output, verdict in sections(text) if verdict == 'failed']
    summary = []
    for name, output in failed:
        running = last_test_started(output)
        where = f'; it ended inside {running}' if running else ''
        print(f'--- {name} failed{where}. Its last {lines} lines of output:')
        print('\n'.join(output.rstrip('\n').splitlines()[-lines:]))
        summary.append(f'{name} failed{where}')
        summary.extend('    ' + line for line in key_lines(output))
    # Last, in a few lines, so that even a short tail of the log shows it.
    if failed:
        print('--- What failed:')
        print('\n'.join(summary))
    else:
        print(f'--- {log} records no failed test')


if __name__ == '__main__':
    main()
