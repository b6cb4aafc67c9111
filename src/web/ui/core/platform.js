// The words of the page's texts that name the host system's own things: its name, a
// user account, the program's file, example paths, the firewall command. The program
// says which system it runs on (`platform` of GET /api/app, read by the start sequence),
// never the browser, which may be a phone on the LAN; a build for another system adds
// its row here.
const PLATFORM_WORDS = {
  linux: {
    os: 'Linux',
    // "换了电脑或 <account>", "路径里的 <account>名"
    account: 'Linux 用户',
    program: 'tarnhold',
    javaFile: 'java 程序',
    javaExample: '/usr/lib/jvm/java-17-openjdk-amd64/bin/java',
    folderExample: '/home/你的用户名/MyServer',
    sep: '/',
    // "想放到 <bigDisk>，可到「设置 → 存储位置」更改"
    bigDisk: '别的硬盘（比如挂在 /mnt 下的分区）',
    otherDisk: '其他硬盘',
    // "<signIn>自动在托盘里启动"
    signIn: '登录桌面后',
    firewallHint: '还是打不开的话，多半是本机的防火墙拦着：用 ufw 的运行第一条命令，用 firewalld 的运行第二条，放行这个端口。',
    firewallCommands: (port) => [
      `sudo ufw allow ${port}/tcp`,
      `sudo firewall-cmd --permanent --add-port=${port}/tcp && sudo firewall-cmd --reload`,
    ],
  },
};

let hostPlatform = 'linux';

// Called once the program said which system it runs on; an unknown one keeps the default.
function setHostPlatform(id) {
  if (Object.prototype.hasOwnProperty.call(PLATFORM_WORDS, id)) hostPlatform = id;
}

// The words of the system the program runs on.
function sysWords() { return PLATFORM_WORDS[hostPlatform]; }

// Whether the folder picker can show its window to this page's user: the program runs on
// a desktop and the page is open on that computer. Elsewhere folders are typed as paths.
function canPickFolder(info) {
  return !!info && info.local !== false && info.display !== false;
}

// Why a typed folder cannot be used, or '': it is held to what the picker gives, a whole
// path on one line.
function typedFolderProblem(text) {
  const path = String(text ?? '').trim();
  if (path === '') return '先填文件夹的路径';
  if (/[\u0000-\u001f\u007f]/.test(path)) return '路径里不能有换行或控制字符';
  if (!path.startsWith('/')) return `要填完整路径，以 / 开头（如 ${sysWords().folderExample}）`;
  return '';
}
