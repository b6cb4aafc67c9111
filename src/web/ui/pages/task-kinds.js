// How the task page words each kind of background task. A kind the table does not hold
// reads like a deployment. In the targets, {r} is the task's result (a server name).
const TASK_KINDS = {
  '': {
    title: '正在部署服务器', line: '正在下载 Java 和服务端。', busy: '部署中，请勿关闭程序…',
    doneLabel: '部署完成', doneLine: 'Java、服务端与配置均已就绪', toast: '服务器创建成功',
    okText: '完成，进入控制台', okHref: '#/inst/{r}',
    failHead: '创建失败', failAdvice: '可返回重试（已下载的文件有缓存，重试很快）。', failText: '返回重试', failHref: '#/create',
  },
  adopt: {
    title: '正在接管服务器', line: '正在检查文件夹、准备 Java。存档和配置不会动。', busy: '接管中，请勿关闭程序…',
    doneLabel: '接管完成', doneLine: '已经收进 Tarnhold，可以在这里启动和管理了', toast: '服务器接管成功',
    okText: '完成，进入控制台', okHref: '#/inst/{r}',
    failHead: '接管失败', failAdvice: '服务器文件夹里的东西没有被删掉或改坏，可以返回重试。', failText: '返回重试', failHref: '#/create/adopt',
  },
  java: {
    title: '正在更换 Java', line: '本机没有这个版本的 Java，正在下载一份（不改系统里的 Java）。', busy: '下载中，请勿关闭程序…',
    doneLabel: 'Java 已换好', doneLine: '下次启动这台服务器时生效', toast: 'Java 已换好，下次启动生效',
    okText: '完成，回到服务器', okHref: '#/inst/{r}/jvm',
    failHead: '更换失败', failAdvice: '这台服务器还在用原来的 Java，可以返回重试。', failText: '返回服务器列表', failHref: '#/instances',
  },
  'transfer-out': {
    title: '正在导出交接包', line: '正在把世界、配置和模组打包成一个文件。服务器不会被改动。', busy: '打包中，请勿关闭程序…',
    doneLabel: '导出完成', doneLine: '交接包已生成，文件位置在这一页的日志里', toast: '交接包导出成功',
    okText: '完成', okHref: '#/instances',
    failHead: '导出失败', failAdvice: '没有留下不完整的包，可以重试（包的特征见任务日志）。', failText: '返回服务器列表', failHref: '#/instances',
  },
  'transfer-in': {
    title: '正在导入交接包', line: '正在准备 Java、下载核心并解包。存档、配置和模组都会保留。', busy: '导入中，请勿关闭程序…',
    doneLabel: '交接完成', doneLine: '存档、配置和模组都带过来了，可以启动了。没带过来的东西列在下面的日志里', toast: '交接包导入成功',
    okText: '完成，进入控制台', okHref: '#/inst/{r}',
    failHead: '导入失败', failAdvice: '半成品的文件夹已经清理干净，可以重试。', failText: '返回重试', failHref: '#/create',
  },
  'server-in': {
    title: '正在导入服务端', line: '正在解压服务端文件、准备 Java。存档、模组和配置用压缩包里的。', busy: '导入中，请勿关闭程序…',
    doneLabel: '导入完成', doneLine: '存档、模组和配置都是压缩包里的那份，可以启动了', toast: '服务端导入成功',
    okText: '完成，进入控制台', okHref: '#/inst/{r}',
    failHead: '导入失败', failAdvice: '半成品的文件夹已经清理干净，可以重试。', failText: '返回重试', failHref: '#/create',
  },
  mods: {
    title: '正在安装待装清单', line: '正在下载清单里的内容和它们的前置，放进服务器的 mods 或 plugins 文件夹。', busy: '安装中，请勿关闭程序…',
    doneLabel: '安装完成', doneLine: '新装的内容要重启服务器后才会生效', toast: '安装完成',
    okText: '完成，进入控制台', okHref: '#/inst/{r}',
    failHead: '安装失败', failAdvice: '可以回到这台服务器的「待装清单」标签里再装一次。已经下载的文件有缓存，重试很快。', failText: '返回服务器列表', failHref: '#/instances',
  },
};

function taskKind(kind) {
  return Object.prototype.hasOwnProperty.call(TASK_KINDS, kind || '') ? TASK_KINDS[kind || ''] : TASK_KINDS[''];
}

// A target of the table with the task's result put in.
function taskHref(pattern, result) {
  return pattern.replace('{r}', encodeURIComponent(result || ''));
}

// "9 秒", "50 多秒", "2 分多钟" for whole seconds without new progress.
function stallWords(s) {
  if (s < 10) return `${s} 秒`;
  if (s < 60) return `${Math.floor(s / 10) * 10} 多秒`;
  return `${Math.floor(s / 60)} 分多钟`;
}
