#!/usr/bin/env python3
"""Fails when a text of the program names a Windows step, component or path.

Reads the string literals of the program's sources (the C++ code, the page and the game
mod), since those are what the user sees, what the logs say and what the AI is handed.
A Windows word is looked for in every literal that holds Chinese text; a backslash path
(".cursor\\mcp.json", "%APPDATA%\\x") in every literal, whatever its language. The names
of Windows file formats that peers read (run.bat, update.bat) are not steps and pass; the
page's table of system words (core/platform.js) and the table of the Windows build's
words are where such words belong and are not read.
"""
import pathlib
import re
import sys

ROOT = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else pathlib.Path(__file__).parents[2]
SRC = ROOT / "src"
# Whole tables of another system's words.
SKIP = {SRC / "web/ui/core/platform.js", SRC / "java/java_platform.cpp"}
FORBIDDEN = [
    "WebView2", "资源管理器", "注册表", "PowerShell", "powershell", "cmd.exe", "java.exe",
    "javaw.exe", "frpc.exe", "Tarnhold.exe", "exe 文件", "Windows 安全中心", "Windows Defender", "netsh", "C:\\",
    "%APPDATA%", "%LOCALAPPDATA%", "任务管理器", "控制面板", "开始菜单", "mshta", "rundll32",
    "explorer.exe",
]
# A path character, an escaped backslash and a name: a backslash path as the source
# writes it. A regular expression's escapes (\\u3400, \\x1b, \\-) are not names.
BACKSLASH_PATH = re.compile(r"[A-Za-z0-9_.~%$]\\\\(?!u[0-9A-Fa-f]{4}|x[0-9A-Fa-f]{2})[A-Za-z0-9_%$]{2,}")
CJK = re.compile(r"[\u4e00-\u9fff]")
LITERAL = re.compile(r'"(?:[^"\\\n]|\\.)*"|\'(?:[^\'\\\n]|\\.)*\'|`(?:[^`\\]|\\.)*`')


def texts(path):
    source = path.read_text(encoding="utf-8", errors="replace")
    for match in LITERAL.finditer(source):
        yield source.count("\n", 0, match.start()) + 1, match.group(0)


def faults(literal):
    if CJK.search(literal):
        yield from (word for word in FORBIDDEN if word in literal)
    path = BACKSLASH_PATH.search(literal)
    if path:
        yield f"backslash path {path.group(0)}"


# What the rules must catch and what they must let pass, as the sources write them: the
# check checks itself first, so that a loosened rule cannot pass the tree silently.
CAUGHT = [r'"的 .cursor\\mcp.json"', r'"%APPDATA%\\Tarnhold"', r"'logs\\latest.log'",
          r'"打开 C:\\Users"', '"用 netsh 放行端口"']
PASSED = [r'"(\x1b\[[0-?]*[ -/]*[@-~]|\x1b[@-Z\\-_])"', r"'\\u3400-\\u9FFF'", r'"a\\.b"',
          '"~/.cursor/mcp.json"', '"run.bat"', '"用 Ctrl+C 停止"']


def main():
    wrong = [s for s in CAUGHT if not any(faults(s))] + [s for s in PASSED if any(faults(s))]
    if wrong:
        print("the rules judge these samples wrongly:", *wrong, sep="\n  ")
        return 1
    found = []
    for path in sorted(SRC.rglob("*")):
        if path.suffix not in {".cpp", ".h", ".js", ".html", ".java"} or path in SKIP:
            continue
        if "fonts" in path.parts:
            continue
        for line, literal in texts(path):
            for fault in faults(literal):
                found.append(f"{path.relative_to(ROOT)}:{line}: {fault}: {literal[:120]}")
    for f in found:
        print(f)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
