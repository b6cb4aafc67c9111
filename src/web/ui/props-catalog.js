// The server.properties catalog: every key the settings tabs know, in the order the
// common settings tab shows them, with the game's own default, the game version that
// introduced or removed it, and a Chinese label and one-sentence explanation.
//   type: bool, int, str, sel, or gamerule-bool (a switch the game turned into a game
//         rule of the same meaning in 1.21.9; `gamerule` names that rule)
//   since / removed: game versions ('' for always there / never removed)
//   restart: the change is only reliable after a restart
// PROPS_CATALOG.GROUPS lists the group titles in page order.
var PROPS_CATALOG = (() => {
  const GROUPS = ['基础与玩法', '世界生成', '玩家与权限', '性能', '网络与远程管理', '资源包', '安全与杂项'];
  const list = [];
  let group = '';
  const row = (key, type, def, label, desc, { since = '', removed = '', restart = false, gamerule, opts, optNames } = {}) => {
    const r = { key, group, type, def, label, desc, since, removed, restart };
    if (gamerule) r.gamerule = gamerule;
    if (opts) { r.opts = opts; r.optNames = optNames; }
    list.push(r);
  };

  group = GROUPS[0];
  row('motd', 'str', 'A Minecraft Server', '服务器介绍', '显示在多人游戏服务器列表里的介绍文字。');
  row('gamemode', 'sel', 'survival', '默认游戏模式', '新玩家第一次进服时的游戏模式。', {
    opts: ['survival', 'creative', 'adventure', 'spectator'], optNames: ['生存', '创造', '冒险', '旁观'],
  });
  row('force-gamemode', 'bool', 'false', '强制游戏模式', '开启后玩家每次进服都切回默认游戏模式。');
  row('difficulty', 'sel', 'easy', '游戏难度', '决定怪物伤害、饥饿消耗等，和平难度不生成敌对怪物。', {
    opts: ['peaceful', 'easy', 'normal', 'hard'], optNames: ['和平', '简单', '普通', '困难'],
  });
  row('hardcore', 'bool', 'false', '极限模式', '开启后难度锁定为困难，玩家死亡后只能旁观。');
  row('pvp', 'gamerule-bool', 'true', '玩家互斗', '是否允许玩家之间互相攻击。', { removed: '1.21.9', gamerule: 'pvp' });
  row('allow-flight', 'bool', 'false', '允许飞行', '关闭时生存模式下悬空太久的玩家会被当作作弊踢出，装了飞行类模组或插件要打开。');
  row('allow-nether', 'gamerule-bool', 'true', '允许下界', '是否允许玩家通过下界传送门进入下界。', {
    removed: '1.21.9', gamerule: 'allowEnteringNetherUsingPortals',
  });
  row('enable-command-block', 'gamerule-bool', 'false', '命令方块', '是否允许命令方块执行命令。', {
    removed: '1.21.9', gamerule: 'enableCommandBlocks',
  });
  row('spawn-monsters', 'gamerule-bool', 'true', '生成怪物', '是否自然生成敌对怪物。', { removed: '1.21.9', gamerule: 'spawnMonsters' });
  row('spawn-animals', 'bool', 'true', '生成动物', '是否自然生成动物。', { removed: '1.21.2' });
  row('spawn-npcs', 'bool', 'true', '生成村民', '是否生成村民。', { removed: '1.21.2' });
  row('player-idle-timeout', 'int', '0', '挂机踢出', '玩家挂机超过这么多分钟后被踢出，0 表示不踢。');
  row('spawn-protection', 'int', '16', '出生点保护', '出生点周围这么多格内只有 OP 能破坏和放置方块，0 表示不保护。');

  group = GROUPS[1];
  row('level-name', 'str', 'world', '世界名称', '世界存档的文件夹名，改名后会读取或新建另一个世界。', { restart: true });
  row('level-seed', 'str', '', '世界种子', '生成新世界用的种子，留空则随机；只对还没生成的世界有效。', { restart: true });
  row('level-type', 'sel', 'minecraft:normal', '世界类型', '生成新世界时的地形类型，只对还没生成的世界有效。', {
    restart: true,
    opts: ['minecraft:normal', 'minecraft:flat', 'minecraft:large_biomes', 'minecraft:amplified', 'minecraft:single_biome_surface'],
    optNames: ['普通', '超平坦', '巨型群系', '放大化', '单一群系'],
  });
  row('generator-settings', 'str', '{}', '生成器参数', '超平坦等世界类型的自定义生成参数（JSON）。', { restart: true });
  row('generate-structures', 'bool', 'true', '生成结构', '新区块里是否生成村庄、神殿等结构。', { restart: true });
  row('max-world-size', 'int', '29999984', '世界边界上限', '世界边界最大能扩到的半径（格）。', { restart: true });
  row('initial-enabled-packs', 'str', 'vanilla', '启用数据包', '创建世界时启用的数据包，用逗号分隔。', { since: '1.19.3', restart: true });
  row('initial-disabled-packs', 'str', '', '禁用数据包', '创建世界时不自动启用的数据包，用逗号分隔。', { since: '1.19.3', restart: true });
  row('max-build-height', 'int', '256', '建筑高度上限', '玩家能放置方块的最高高度。', { removed: '1.17', restart: true });

  group = GROUPS[2];
  row('max-players', 'int', '20', '最大人数', '同时在线的玩家上限。', { restart: true });
  row('online-mode', 'bool', 'true', '正版验证', '开启后只允许正版账号进服；关闭后离线账号也能进，但任何人都能冒用别人的名字。', { restart: true });
  row('white-list', 'bool', 'false', '白名单开关', '开启后只有白名单里的玩家能进服。');
  row('enforce-whitelist', 'bool', 'false', '强制白名单', '开启后重新加载白名单时，会踢出不在名单里的在线玩家。', { since: '1.13' });
  row('op-permission-level', 'int', '4', 'OP 权限等级', 'OP 默认拥有的权限等级，1 到 4，4 可以使用全部命令。');
  row('function-permission-level', 'int', '2', '函数权限等级', '数据包函数执行命令时使用的权限等级，1 到 4。', { since: '1.14.4' });
  row('enforce-secure-profile', 'bool', 'true', '聊天签名校验', '开启后要求玩家的聊天消息带有正版签名，没有签名的玩家进不了服。', { since: '1.19', restart: true });
  row('enable-code-of-conduct', 'bool', 'false', '行为准则', '开启后玩家进服时要先同意服务器文件夹里的行为准则。', { since: '1.21.9' });

  group = GROUPS[3];
  row('view-distance', 'int', '10', '视距', '服务器向玩家发送多少个区块半径内的地形，越大越占内存和带宽。', { restart: true });
  row('simulation-distance', 'int', '10', '模拟距离', '玩家周围多少个区块半径内的生物和方块会持续运作。', { since: '1.18', restart: true });
  row('entity-broadcast-range-percentage', 'int', '100', '实体可见距离', '玩家能看到实体的距离，按默认值的百分比算，调低能减轻卡顿。', { since: '1.16', restart: true });
  row('max-tick-time', 'int', '60000', '卡死超时', '一个游戏刻超过这么多毫秒就判定服务器卡死并关闭，-1 表示不检测。', { restart: true });
  row('max-chained-neighbor-updates', 'int', '1000000', '连锁更新上限', '一次连锁方块更新最多处理的次数，负数表示不限制。', { since: '1.19', restart: true });
  row('network-compression-threshold', 'int', '256', '网络压缩阈值', '超过这么多字节的数据包才压缩，-1 表示不压缩。', { restart: true });
  row('rate-limit', 'int', '0', '发包限速', '每个玩家每秒最多发送的数据包数，超过会被踢出，0 表示不限制。', { since: '1.16.2', restart: true });
  row('sync-chunk-writes', 'bool', 'true', '同步写区块', '开启后区块同步写入硬盘，更安全但更慢。', { since: '1.16', restart: true });
  row('use-native-transport', 'bool', 'true', 'Linux 网络优化', '在 Linux 上使用系统原生的网络传输，性能更好。', { restart: true });
  row('region-file-compression', 'sel', 'deflate', '区块压缩算法', '存档区块文件的压缩方式。', {
    since: '1.20.5', restart: true,
    opts: ['deflate', 'lz4', 'none'], optNames: ['Deflate 压缩', 'LZ4 快速', '不压缩'],
  });
  row('pause-when-empty-seconds', 'int', '60', '空服暂停', '没有玩家在线这么多秒后暂停运行世界，0 或负数表示不暂停。', { since: '1.21.2', restart: true });

  group = GROUPS[4];
  row('server-ip', 'str', '', '监听 IP', '服务器只在这个地址上监听，留空表示所有网卡；不懂就留空。', { restart: true });
  row('server-port', 'int', '25565', '服务器端口', '玩家连接服务器用的端口。', { restart: true });
  row('enable-status', 'bool', 'true', '列表在线状态', '关闭后服务器在多人游戏列表里显示为离线，但仍然能连接。', { since: '1.16', restart: true });
  row('hide-online-players', 'bool', 'false', '隐藏在线名单', '开启后服务器列表里不显示在线玩家的名字。', { since: '1.18' });
  row('enable-query', 'bool', 'false', 'Query 查询', '开启 GameSpy4 查询协议，供外部工具读取服务器信息。', { restart: true });
  row('query.port', 'int', '25565', 'Query 端口', 'Query 查询协议使用的端口。', { restart: true });
  row('enable-rcon', 'bool', 'false', 'RCON 开关', '开启远程控制台，可以用 RCON 工具远程执行命令。', { restart: true });
  row('rcon.port', 'int', '25575', 'RCON 端口', '远程控制台使用的端口。', { restart: true });
  row('rcon.password', 'str', '', 'RCON 密码', '连接远程控制台要用的密码，留空时 RCON 不会开启。', { restart: true });
  row('broadcast-rcon-to-ops', 'bool', 'true', 'RCON 回显 OP', '通过 RCON 执行的命令结果是否发给在线的 OP。');
  row('broadcast-console-to-ops', 'bool', 'true', '后台回显 OP', '在后台执行的命令结果是否发给在线的 OP。');
  row('enable-jmx-monitoring', 'bool', 'false', 'JMX 监控', '通过 JMX 公开服务器的刻耗时等性能数据。', { since: '1.16', restart: true });
  row('log-ips', 'bool', 'true', '记录玩家 IP', '玩家进服时是否在日志里记下他的 IP 地址。', { since: '1.20.2' });
  row('accepts-transfers', 'bool', 'false', '接受转移', '是否接受其他服务器用 /transfer 命令转来的玩家。', { since: '1.20.5' });
  row('status-heartbeat-interval', 'int', '0', '状态心跳', '管理协议向客户端推送服务器状态的间隔秒数，0 表示不推送。', { since: '1.21.9' });
  row('management-server-enabled', 'bool', 'false', '管理协议开关', '开启服务器管理协议，可以用外部工具远程管理服务器。', { since: '1.21.9', restart: true });
  row('management-server-host', 'str', 'localhost', '管理协议地址', '管理协议监听的地址。', { since: '1.21.9', restart: true });
  row('management-server-port', 'int', '0', '管理协议端口', '管理协议监听的端口，0 表示自动选一个空闲端口。', { since: '1.21.9', restart: true });
  row('management-server-secret', 'str', '', '管理协议密钥', '连接管理协议要用的密钥，留空时由服务器自动生成。', { since: '1.21.9', restart: true });
  row('management-server-tls-enabled', 'bool', 'true', '管理 TLS', '管理协议是否使用 TLS 加密连接。', { since: '1.21.9', restart: true });
  row('management-server-tls-keystore', 'str', '', 'TLS 证书库', '管理协议 TLS 使用的证书库文件路径。', { since: '1.21.9', restart: true });
  row('management-server-tls-keystore-password', 'str', '', '证书库密码', '打开 TLS 证书库要用的密码。', { since: '1.21.9', restart: true });
  row('management-server-allowed-origins', 'str', '', '管理跨域来源', '允许从浏览器连接管理协议的网页来源，用逗号分隔。', { since: '1.21.9', restart: true });

  group = GROUPS[5];
  row('resource-pack', 'str', '', '资源包链接', '玩家进服时下载的资源包的直链地址。');
  row('resource-pack-sha1', 'str', '', '资源包校验', '资源包文件的 SHA-1 值，用来校验下载是否完整。');
  row('resource-pack-id', 'str', '', '资源包 ID', '资源包的 UUID，客户端用它识别是否已经下载过。', { since: '1.20.3' });
  row('resource-pack-prompt', 'str', '', '下载提示语', '提示玩家下载资源包时显示的文字。', { since: '1.17' });
  row('require-resource-pack', 'bool', 'false', '强制资源包', '开启后拒绝资源包的玩家会被断开连接。', { since: '1.17' });

  group = GROUPS[6];
  row('prevent-proxy-connections', 'bool', 'false', '阻止代理连接', '开启后拒绝通过代理或 VPN 连接的正版玩家（需要正版验证）。');
  row('text-filtering-config', 'str', '', '聊天过滤配置', '聊天文字过滤服务的配置，一般留空。', { since: '1.16.4' });
  row('text-filtering-version', 'int', '0', '过滤配置版本', '聊天过滤配置使用的格式版本。', { since: '1.21.2' });
  row('chat-spam-threshold-seconds', 'int', '10', '聊天刷屏阈值', '判定玩家聊天刷屏的时间窗口秒数。', { since: '26.2' });
  row('command-spam-threshold-seconds', 'int', '10', '命令刷屏阈值', '判定玩家命令刷屏的时间窗口秒数。', { since: '26.2' });
  row('bug-report-link', 'str', '', '问题反馈链接', '玩家在游戏里报告问题时打开的网页地址。', { since: '1.21' });
  row('snooper-enabled', 'bool', 'true', '数据上报', '是否向游戏官方发送服务器的匿名统计数据。', { removed: '1.18' });
  row('previews-chat', 'bool', 'false', '聊天预览', '是否在玩家发送前预览服务器处理后的聊天内容。', { since: '1.19', removed: '1.19.3' });

  list.GROUPS = GROUPS;
  return list;
})();
