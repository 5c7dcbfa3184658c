// Turkish. Only the menu, the main page's status lines, the tunnel state
// words, the commands page and a few messages are translated; everything else,
// the HTTP proxy's pages included, shows in English.

#include "i18n/Languages.h"
#include "i18n/PluralRules.h"

namespace i2p {
namespace i18n {
namespace turkish {

const std::string language = "turkish";
const bool rtl = false;

const Locale::Strings strings{
    // Console: page frame, menu and error line
    {"ERROR", "HATA"},
    {"Unknown page", "Bilinmeyen sayfa"},
    {"Main page", "Ana sayfa"},
    {"Router commands", "Router komutları"},
    {"Local Destinations", "Yerel hedefler"},
    {"Tunnels", "Tüneller"},
    {"Transit Tunnels", "Transit tüneller"},
    {"Transports", "Taşıma protokolleri"},
    {"I2P tunnels", "I2P tünelleri"},
    {"SAM sessions", "SAM oturumları"},

    // Console: main page
    {"Uptime", "Çalışma süresi"},
    {"Network status", "Ağ durumu"},
    {"Network status v6", "Ağ durumu v6"},
    {"Family", "Aile"},
    {"Tunnel creation success rate", "Tünel oluşturma başarı oranı"},
    {"Received", "Alınan"},
    {"Sent", "Gönderilen"},
    {"Transit", "Transit"},
    {"Data path", "Veri yolu"},
    {"Hidden content. Press on text to see.", "Gizli içerik. Görmek için metne tıklayın."},
    {"Router Family", "Router ailesi"},
    {"Unknown", "Bilinmiyor"},
    {"Proxy", "Vekil sunucu"},

    // Console: network status words
    {"OK", "Tamam"},
    {"Firewalled", "Güvenlik duvarı arkasında"},
    {"Testing", "Test ediliyor"},
    {"Clock skew", "Saat sapması"},
    {"Offline", "Çevrimdışı"},
    {"Symmetric NAT", "Simetrik NAT"},
    {"Full cone NAT", "Tam konili NAT"},
    {"No Descriptors", "Tanımlayıcı yok"},

    // Console: commands and their results
    {"Invalid token", "Geçersiz belirteç"},
    {"SUCCESS", "BAŞARILI"},
    {"Decline transit tunnels", "Transit tünelleri reddet"},
    {"Accept transit tunnels", "Transit tünelleri kabul et"},
    {"Cancel graceful shutdown", "Kademeli kapatmayı iptal et"},
    {"Start graceful shutdown", "Kademeli kapatmayı başlat"},
    {"Force shutdown", "Hemen kapat"},
    {"Reload external CSS styles", "Harici CSS stillerini yeniden yükle"},
    {"<b>Note:</b> any action done here are not persistent and not changes your config files.",
     "<b>Not:</b> burada yapılan işlemler kalıcı değildir ve yapılandırma dosyalarınızı değiştirmez."},
    {"Logging level", "Günlük düzeyi"},
    {"Transit tunnels limit", "Transit tünel sınırı"},
    {"Change", "Değiştir"},
    {"Change language", "Dili değiştir"},

    // Console: local destination pages and tunnel lines
    {"building", "kuruluyor"},
    {"failed", "başarısız"},
    {"established", "kuruldu"},
    {"expiring", "süresi doluyor"},
    {"unknown", "bilinmiyor"},

    // Console: tunnels and transit tunnels pages
    {"no transit tunnels currently built", "şu anda kurulu transit tünel yok"},

    // Console: SAM sessions and I2P tunnels pages
    {"SAM disabled", "SAM devre dışı"},
    {"no sessions currently running", "şu anda çalışan oturum yok"},
    {"SAM session not found", "SAM oturumu bulunamadı"},
    {"SAM Session", "SAM oturumu"},
    {"Server Tunnels", "Sunucu tünelleri"},
};

const Locale::Plurals plurals{
    {"%d days", {"%d gün", "%d gün"}},
    {"%d hours", {"%d saat", "%d saat"}},
    {"%d minutes", {"%d dakika", "%d dakika"}},
    {"%d seconds", {"%d saniye", "%d saniye"}},
};

int plural(int n) { return rules::OneOther(n); }

std::shared_ptr<const Locale> GetLocale() {
  return std::make_shared<const Locale>(language, rtl, strings, plurals, plural);
}

}  // namespace turkish
}  // namespace i18n
}  // namespace i2p
