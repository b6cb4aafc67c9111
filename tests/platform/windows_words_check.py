#!/usr/bin/env python3
"""Fails when a text of the program names a Windows step or component.

Reads every string literal that holds Chinese text in the program's sources (the C++ code
and the page), since those are what the user sees, what the logs say and what the AI is
handed. The names of Windows file formats that peers read (run.bat, update.bat) are not
steps and pass; the page's table of system words (core/platform.js) and the table of the
Windows build's words are where such words belong and are not read.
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
CJK = re.compile(r"[\u4e00-\u9fff]")
LITERAL = re.compile(r'"(?:[^"\\\n]|\\.)*"|\'(?:[^\'\\\n]|\\.)*\'|`(?:[^`\\]|\\.)*`')


def texts(path):
    source = path.read_text(encoding="utf-8", errors="replace")
    for match in LITERAL.finditer(source):
        literal = match.group(0)
        if CJK.search(literal):
            line = source.count("\n", 0, match.start()) + 1
            yield line, literal


def main():
    found = []
    for path in sorted(SRC.rglob("*")):
        if path.suffix not in {".cpp", ".h", ".js", ".html"} or path in SKIP:
            continue
        if "fonts" in path.parts:
            continue
        for line, literal in texts(path):
            for word in FORBIDDEN:
                if word in literal:
                    found.append(f"{path.relative_to(ROOT)}:{line}: {word}: {literal[:120]}")
    for f in found:
        print(f)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
