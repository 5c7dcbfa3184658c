// Chinese (simplified): every text that the console and the HTTP proxy's pages
// translate.

#include "i18n/Languages.h"
#include "i18n/PluralRules.h"

namespace i2p {
namespace i18n {
namespace chinese {

// The name doesn't say which script is meant, so a table in traditional characters would need
// another name and another namespace. The namespace is also what keeps plural and GetLocale apart
// from the functions of the same names in the other languages: a copy of this file that starts a
// new language must change it, or the two definitions clash when linking.
const std::string language = "chinese";
// Simplified Chinese is set in horizontal lines from left to right, so the value is the same as
// for a language in Latin script.
const bool rtl = false;

// Placeholders are filled in order, so a translation needs the same ones as its key, in the same
// order. In the "To add host" text the first %s stands in the sentence, and the next three, joined
// without a separator, form the link's target; the two update texts put "&update=true" after them.
// Since all four are %s, swapped ones would still format but send the wrong piece into the link.
// "Unknown" and "unknown" both become 未知, as Chinese has no letter case, yet both keys are needed
// for the lookup.
const Locale::Strings strings{
    // HTTP proxy: error and information pages
    {"Proxy error", "代理错误"},
    {"Proxy info", "代理信息"},
    {"Proxy error: Host not found", "代理错误：未找到主机"},
    {"Remote host not found in router's addressbook", "在路由器的地址簿中未找到远程主机"},
    {"You may try to find this host on jump services below", "您可以尝试通过下面的跳转服务查找此主机"},
    {"Invalid request", "无效的请求"},
    {"Proxy unable to parse your request", "代理无法解析您的请求"},
    {"Invalid request URI", "无效的请求 URI"},
    {"Can't detect destination host from request", "无法从请求中确定目标主机"},
    {"Outproxy failure", "出口代理故障"},
    {"Bad outproxy settings", "出口代理设置有误"},
    {"Host %s is not inside I2P network, but outproxy is not enabled", "主机 %s 不在 I2P 网络内，但出口代理未启用"},
    {"Host is down", "主机已离线"},
    {"Can't create connection to requested host, it may be down. Please try again later.", "无法连接到请求的主机，它可能已离线。请稍后再试。"},
    {"CONNECT error", "CONNECT 错误"},
    {"Failed to connect", "连接失败"},

    // HTTP proxy: address helper pages
    {"Addresshelper is not supported", "不支持地址助手"},
    {"Addresshelper update", "地址助手更新"},
    {"Host %s is <font color=red>already in router's addressbook</font>. Click here to update record: <a href=\"%s%s%s&update=true\">Continue</a>.",
     "主机 %s <font color=red>已在路由器的地址簿中</font>。点击此处更新记录：<a href=\"%s%s%s&update=true\">继续</a>。"},
    {"Addresshelper adding", "地址助手添加"},
    {"Host %s added to router's addressbook from helper. Click here to proceed: <a href=\"%s\">Continue</a>.",
     "已通过地址助手将主机 %s 添加到路由器的地址簿。点击此处继续：<a href=\"%s\">继续</a>。"},
    {"Addresshelper forced update rejected", "地址助手强制更新被拒绝"},
    {"Host %s is <font color=red>already in router's addressbook</font>. <b>Be careful: source of this URL may be harmful!</b> Click here to update record: <a href=\"%s%s%s&update=true\">Continue</a>.",
     "主机 %s <font color=red>已在路由器的地址簿中</font>。<b>请注意：此 URL 的来源可能有害！</b>点击此处更新记录：<a href=\"%s%s%s&update=true\">继续</a>。"},
    {"Addresshelper request", "地址助手请求"},
    {"To add host <b>%s</b> in router's addressbook, click here: <a href=\"%s%s%s\">Continue</a>.",
     "要将主机 <b>%s</b> 添加到路由器的地址簿，请点击此处：<a href=\"%s%s%s\">继续</a>。"},

    // HTTP proxy: outproxy error pages
    {"Unknown outproxy URL", "未知的出口代理 URL"},
    {"Cannot resolve upstream proxy", "无法解析上游代理"},
    {"Cannot connect to upstream HTTP proxy", "无法连接到上游 HTTP 代理"},
    {"Cannot connect", "无法连接"},
    {"HTTP out proxy not implemented", "尚未实现 HTTP 出口代理"},
    {"Cannot connect to upstream SOCKS proxy", "无法连接到上游 SOCKS 代理"},
    {"Hostname is too long", "主机名过长"},
    {"SOCKS proxy error", "SOCKS 代理错误"},
    {"Failed to send request to upstream", "无法向上游发送请求"},

    // Console: page frame, menu and error line
    {"ERROR", "错误"},
    {"Unknown page", "未知页面"},
    {"Main page", "主页"},
    {"Router commands", "路由器命令"},
    {"Local Destinations", "本地目标"},
    {"LeaseSets", "租约集"},
    {"Tunnels", "隧道"},
    {"Transit Tunnels", "中转隧道"},
    {"Transports", "传输"},
    {"I2P tunnels", "I2P 隧道"},
    {"SAM sessions", "SAM 会话"},

    // Console: main page
    {"Uptime", "运行时间"},
    {"Network status", "网络状态"},
    {"Network status v6", "网络状态 v6"},
    {"Stopping in", "停止倒计时"},
    {"Family", "家族"},
    {"Tunnel creation success rate", "隧道创建成功率"},
    {"Total tunnel creation success rate", "隧道创建总成功率"},
    {"Received", "已接收"},
    {"Sent", "已发送"},
    {"Transit", "中转"},
    {"Data path", "数据路径"},
    {"Hidden content. Press on text to see.", "隐藏内容。点击文字查看。"},
    {"Router Ident", "路由器标识"},
    {"Router Family", "路由器家族"},
    {"Router Caps", "路由器能力"},
    {"Version", "版本"},
    {"Our external address", "我们的外部地址"},
    {"Unknown", "未知"},
    {"supported", "支持"},
    {"Routers", "路由器"},
    {"Floodfills", "洪泛节点"},
    {"Client Tunnels", "客户端隧道"},
    {"Services", "服务"},
    {"Enabled", "已启用"},
    {"Disabled", "已禁用"},
    {"Proxy", "代理"},

    // Console: network status words
    {"OK", "正常"},
    {"Firewalled", "受防火墙限制"},
    {"Mesh", "网状网络"},
    {"Testing", "测试中"},
    {"Clock skew", "时钟偏差"},
    {"Offline", "离线"},
    {"Symmetric NAT", "对称型 NAT"},
    {"Full cone NAT", "完全锥形 NAT"},
    {"No Descriptors", "无描述符"},

    // Console: commands and their results
    {"Invalid token", "无效的令牌"},
    {"StreamID can't be null", "StreamID 不能为空"},
    {"Destination not found", "未找到目标"},
    {"Stream closed", "流已关闭"},
    {"Stream not found or already was closed", "未找到流或流已关闭"},
    {"LeaseSet expiration time updated", "租约集过期时间已更新"},
    {"LeaseSet is not found or already expired", "未找到租约集或租约集已过期"},
    {"Such destination is not found", "未找到该目标"},
    {"Domain must end with .i2p", "域名必须以 .i2p 结尾"},
    {"Domain can't end with .b32.i2p", "域名不能以 .b32.i2p 结尾"},
    {"SUCCESS", "成功"},
    {"Register at reg.i2p", "在 reg.i2p 注册"},
    {"Description", "描述"},
    {"A bit information about service on domain", "关于该域名上服务的简短介绍"},
    {"Submit", "提交"},
    {"Unknown command", "未知命令"},
    {"Command accepted", "命令已接受"},
    {"Back to commands list", "返回命令列表"},
    {"Return to destination page", "返回目标页面"},
    {"You will be redirected in %d seconds", "您将在 %d 秒后被重定向"},
    {"Run peer test", "运行节点测试"},
    {"Reload tunnels configuration", "重新加载隧道配置"},
    {"Decline transit tunnels", "拒绝中转隧道"},
    {"Accept transit tunnels", "接受中转隧道"},
    {"Cancel graceful shutdown", "取消平滑关闭"},
    {"Start graceful shutdown", "开始平滑关闭"},
    {"Force shutdown", "强制关闭"},
    {"Reload external CSS styles", "重新加载外部 CSS 样式"},
    {"<b>Note:</b> any action done here are not persistent and not changes your config files.",
     "<b>注意：</b>此处执行的操作不会保存，也不会修改您的配置文件。"},
    {"Logging level", "日志级别"},
    {"Transit tunnels limit", "中转隧道上限"},
    {"Change", "更改"},
    {"Change language", "更改语言"},

    // Console: local destination pages and tunnel lines
    {"Local Destination", "本地目标"},
    {"Streams", "流"},
    {"Close stream", "关闭流"},
    {"Encrypted B33 address", "加密的 B33 地址"},
    {"Address registration line", "地址注册行"},
    {"Domain", "域名"},
    {"Generate", "生成"},
    {"<b>Note:</b> result string can be used only for registering 2LD domains (example.i2p). For registering subdomains please use norvad-tools.",
     "<b>注意：</b>生成的字符串仅可用于注册二级域名（example.i2p）。注册子域名请使用 norvad-tools。"},
    {"Address", "地址"},
    {"Type", "类型"},
    {"EncType", "加密类型"},
    {"Expire LeaseSet", "使租约集过期"},
    {"Inbound tunnels", "入站隧道"},
    {"Outbound tunnels", "出站隧道"},
    {"Tags", "标签"},
    {"Incoming", "入站"},
    {"Outgoing", "出站"},
    {"Destination", "目标"},
    {"Amount", "数量"},
    {"Incoming Tags", "入站标签"},
    {"Tags sessions", "标签会话"},
    {"Status", "状态"},
    {"I2CP is not enabled", "I2CP 未启用"},
    {"I2CP session not found", "未找到 I2CP 会话"},
    {"%dms", "%d 毫秒"},
    {"exploratory", "探索"},
    {"building", "正在建立"},
    {"failed", "失败"},
    {"established", "已建立"},
    {"expiring", "即将过期"},
    {"unknown", "未知"},

    // Console: tunnels and transit tunnels pages
    {"Queue size", "队列大小"},
    {"no transit tunnels currently built", "当前没有已建立的中转隧道"},

    // Console: SAM sessions and I2P tunnels pages
    {"SAM disabled", "SAM 已禁用"},
    {"no sessions currently running", "当前没有正在运行的会话"},
    {"SAM session not found", "未找到 SAM 会话"},
    {"SAM Session", "SAM 会话"},
    {"Server Tunnels", "服务器隧道"},
    {"Client Forwards", "客户端转发"},
    {"Server Forwards", "服务器转发"},

    // Console: lease sets page
    {"Invalid", "无效"},
    {"Store type", "存储类型"},
    {"Expires", "过期时间"},
    {"Non Expired Leases", "未过期的租约"},
    {"Gateway", "网关"},
    {"TunnelID", "隧道 ID"},
    {"EndDate", "结束日期"},
    {"floodfill mode is disabled", "洪泛模式已禁用"},
};

// A Chinese noun doesn't change with the count, so each entry has a single form: 1 gives "1 天" and
// 5 gives "5 天". The inner braces stay even so, because an entry takes a list of forms, and this
// is a list of one. The space between number and word is part of the text.
const Locale::Plurals plurals{
    {"%d days", {"%d 天"}},
    {"%d hours", {"%d 小时"}},
    {"%d minutes", {"%d 分钟"}},
    {"%d seconds", {"%d 秒"}},
};

// The rule has to choose the first form for every n, 0 and 1 included, because no entry in plurals
// has a second. OneOther, which the Armenian and Afrikaans files use with two forms for each
// entry, doesn't suit this table: a count that it puts under "other" would ask for a form that
// isn't there.
int plural(int n) { return rules::Single(n); }

// The result is shared and const: several holders can read one Locale, and none can change its
// texts through this pointer. Switching to another language therefore means taking the pointer
// from another namespace's GetLocale, while whoever still holds this one keeps a valid object.
std::shared_ptr<const Locale> GetLocale() {
  // The unqualified names resolve to this namespace first, so the Chinese texts can't be paired
  // with another language's rule by accident. The tables must have been initialised by then, which
  // holds for calls made once main is running. The rule is passed as a function, so one Locale
  // serves every count and needn't be rebuilt for a new number.
  return std::make_shared<const Locale>(language, rtl, strings, plurals, plural);
}

}  // namespace chinese
}  // namespace i18n
}  // namespace i2p
