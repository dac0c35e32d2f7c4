/*
 * Holds the translated texts and chooses among them. pickLanguage turns the system's language code
 * into an index at startup, and L uses that index to read one entry from any table. Position is
 * the only link between a text and its language, so languageCodes and every table must keep the
 * same order. Adding a language means raising LANGUAGE_COUNT and extending them all; a table left
 * short compiles and yields an empty text.
 */
#include "texts.hpp"

#include "core/index.hpp"

namespace aj {

// Languages in index order: en, de, es, fr, it, ja, ko, pt, th, tr, vi, id, zh.
const std::array<double, LANGUAGE_COUNT> languageCodes = {25966, 25701, 25971, 26226, 26996, 27233, 27503,
                                                          28788, 29800, 29810, 30313, 26980, 31336};

// Drawn from a fixed left position rather than centred, so longer entries run further to the
// right.
const TextTable loadingText = {
    "Loading...",    "Lädt...",        "Cargando...",   "Chargement...", "Caricamento...",
    "読み込み中...", "불러오는 중...", "Carregando...", "กำลังโหลด...",   "Yükleniyor...",
    "Đang tải...",   "Memuat...",      "加载中...",
};

// Drawn centred, so entries may differ in length. The game title above it is a literal in
// drawTitleScreen and is the same in every language.
const TextTable txtSubtitle = {
    "A Alder Engine Platformer",      "Ein Alder Engine Jump-'n'-Run",
    "Un plataformas de Alder Engine", "Un jeu de plateforme Alder Engine",
    "Un platform di Alder Engine",    "Alder Engine プラットフォーマー",
    "Alder Engine 플랫포머",          "Um plataforma da Alder Engine",
    "เกมแพลตฟอร์ม Alder Engine",       "Bir Alder Engine platform oyunu",
    "Game nền tảng Alder Engine",     "Platformer Alder Engine",
    "Alder Engine 平台游戏",
};

// Entry 0 of the title menu. Leave the markers out of the text, since the drawing code adds them
// to the selected entry. Several txtHintTouch entries quote this label, as in Tap Play or Toca
// Jugar, so change them together.
const TextTable txtPlayGame = {
    "Play Game", "Spielen", "Jugar", "Jouer", "Gioca", "ゲーム開始", "게임 시작",
    "Jogar",     "เริ่มเกม",  "Oyna",  "Chơi",  "Main",  "开始游戏",
};

// Entry 1 of the title menu, which opens the credits. Some languages share the same word; the
// repeats must stay, because removing one would shift every later language.
const TextTable txtInfo = {
    "Info", "Info", "Información", "Infos",     "Info", "情報", "정보",
    "Info", "ข้อมูล", "Bilgi",       "Thông tin", "Info", "信息",
};

// Shown on the title screen when no watch, touch or TV flag is set. It describes the controls
// during play; in the menu itself SPACE activates the selected entry.
const TextTable txtHintKeys = {
    "Arrow Keys / WASD to move, SPACE to jump",
    "Pfeiltasten / WASD bewegen, LEERTASTE springen",
    "Flechas / WASD mover, ESPACIO saltar",
    "Flèches / WASD pour bouger, ESPACE pour sauter",
    "Frecce / WASD muovi, SPAZIO salta",
    "矢印 / WASD で移動、スペースでジャンプ",
    "화살표 / WASD 이동, 스페이스 점프",
    "Setas / WASD mover, ESPAÇO pular",
    "ลูกศร / WASD เคลื่อนที่, เว้นวรรค กระโดด",
    "Yön tuşları / WASD hareket, BOŞLUK zıpla",
    "Phím mũi tên / WASD di chuyển, SPACE nhảy",
    "Panah / WASD bergerak, SPASI lompat",
    "方向键 / WASD 移动，空格跳跃",
};

// Title hint for touch platforms, where a finger on an entry selects and opens it at once.
const TextTable txtHintTouch = {
    "Tap Play to begin",
    "Zum Starten tippen",
    "Toca Jugar para empezar",
    "Touchez Jouer pour commencer",
    "Tocca Gioca per iniziare",
    "タップして開始",
    "탭하여 시작",
    "Toque em Jogar para começar",
    "แตะเล่นเพื่อเริ่ม",
    "Başlamak için dokun",
    "Chạm Chơi để bắt đầu",
    "Ketuk Main untuk mulai",
    "点击开始",
};

// Title hint for TV. The button letter exists only in this text, as the code tests pad.confirm, so
// a different button mapping would need new wording here.
const TextTable txtHintPad = {
    "Press A to select",
    "A drücken zum Auswählen",
    "Pulsa A para seleccionar",
    "Appuyez sur A pour sélectionner",
    "Premi A per selezionare",
    "A で選択",
    "A로 선택",
    "Pressione A para selecionar",
    "กด A เพื่อเลือก",
    "Seçmek için A'ya bas",
    "Nhấn A để chọn",
    "Tekan A untuk pilih",
    "按 A 选择",
};

// Title hint for the watch, chosen ahead of the other hints. It describes play; on the title
// screen a turn moves the selection and a tap opens it.
const TextTable txtHintCrown = {
    "Crown to move, tap to jump",
    "Krone bewegen, tippen springen",
    "Corona mover, toca saltar",
    "Couronne pour bouger, touchez pour sauter",
    "Corona muovi, tocca salta",
    "クラウンで移動、タップでジャンプ",
    "크라운 이동, 탭 점프",
    "Coroa mover, toque pular",
    "หมุนคราวน์เคลื่อนที่ แตะกระโดด",
    "Taç ile hareket, dokun zıpla",
    "Vương miện di chuyển, chạm nhảy",
    "Crown bergerak, ketuk lompat",
    "表冠移动，点击跳跃",
};

// Capitals are written into the entries because the text is drawn exactly as stored. That also
// keeps letters such as the dotted capital in the Turkish entry, which simple upper-casing would
// lose.
const TextTable txtSelectLevel = {
    "SELECT LEVEL",   "LEVEL WÄHLEN", "ELEGIR NIVEL", "CHOISIR UN NIVEAU", "SCEGLI LIVELLO", "レベル選択", "레벨 선택",
    "ESCOLHER NÍVEL", "เลือกด่าน",      "SEVİYE SEÇ",   "CHỌN MÀN",          "PILIH LEVEL",    "选择关卡",
};

// The arrow is part of each entry, and backRect measures the whole text, so the button grows to
// fit the language.
const TextTable txtBack = {
    "< Back",   "< Zurück", "< Atrás", "< Retour",   "< Indietro", "< 戻る", "< 뒤로",
    "< Voltar", "< กลับ",    "< Geri",  "< Quay lại", "< Kembali",  "< 返回",
};

// Names both ways out of the level select: the ESC key and the Back button, whose wording comes
// from txtBack.
const TextTable txtLsHintKeys = {
    "Click or ENTER to play, ESC / Back to return",
    "Klick oder ENTER spielen, ESC / Zurück",
    "Clic o ENTER jugar, ESC / Atrás",
    "Clic ou ENTRÉE jouer, ÉCHAP / Retour",
    "Clic o INVIO gioca, ESC / Indietro",
    "クリックかENTERで開始、ESCで戻る",
    "클릭/ENTER 시작, ESC 뒤로",
    "Clique ou ENTER jogar, ESC / Voltar",
    "คลิกหรือ ENTER เล่น, ESC กลับ",
    "Tıkla/ENTER oyna, ESC geri",
    "Nhấp/ENTER chơi, ESC quay lại",
    "Klik/ENTER main, ESC kembali",
    "点击或回车开始，ESC 返回",
};

// For touch platforms, where a tap on a row starts that level without a separate confirm.
const TextTable txtLsHintTouch = {
    "Tap a level to play",
    "Level antippen zum Spielen",
    "Toca un nivel para jugar",
    "Touchez un niveau pour jouer",
    "Tocca un livello per giocare",
    "レベルをタップして開始",
    "레벨을 탭하여 시작",
    "Toque num nível para jogar",
    "แตะด่านเพื่อเล่น",
    "Oynamak için seviyeye dokun",
    "Chạm màn để chơi",
    "Ketuk level untuk main",
    "点击关卡开始",
};

// Mentions no way back, in line with the level select, which draws no Back button on a watch.
const TextTable txtLsHintCrown = {
    "Crown to select, tap to play", "Krone wählen, tippen spielen",
    "Corona elegir, toca jugar",    "Couronne pour choisir, touchez pour jouer",
    "Corona scegli, tocca gioca",   "クラウンで選択、タップで開始",
    "크라운 선택, 탭 시작",         "Coroa escolher, toque jogar",
    "หมุนคราวน์เลือก แตะเล่น",          "Taç ile seç, dokun oyna",
    "Vương miện chọn, chạm chơi",   "Crown pilih, ketuk main",
    "表冠选择，点击开始",
};

// A corresponds to pad.confirm and Menu to pad.menuPressed in the level select's input code.
const TextTable txtLsHintPad = {
    "A to play, Menu to go back", "A spielen, Menü zurück", "A jugar, Menú atrás",
    "A jouer, Menu retour",       "A gioca, Menu indietro", "A で開始、メニューで戻る",
    "A 시작, 메뉴 뒤로",          "A jogar, Menu voltar",   "A เล่น, เมนู กลับ",
    "A oyna, Menü geri",          "A chơi, Menu quay lại",  "A main, Menu kembali",
    "A 开始，菜单返回",
};

// Shown in place of the rows when the level count is below 1. It starts at a fixed left position,
// so a long entry extends to the right.
const TextTable txtNoLevels = {
    "No levels found",     "Keine Level gefunden",    "No se encontraron niveles",
    "Aucun niveau trouvé", "Nessun livello trovato",  "レベルが見つかりません",
    "레벨을 찾을 수 없음", "Nenhum nível encontrado", "ไม่พบด่าน",
    "Seviye bulunamadı",   "Không tìm thấy màn",      "Tidak ada level",
    "未找到关卡",
};

// Second line of the empty list message, drawn 40 * s below txtNoLevels; the two are read
// together.
const TextTable txtRunEditor = {
    "Run the editor to create levels!",
    "Erstelle Level im Editor!",
    "¡Usa el editor para crear niveles!",
    "Utilisez l'éditeur pour créer des niveaux !",
    "Usa l'editor per creare livelli!",
    "エディタでレベルを作成！",
    "에디터로 레벨을 만드세요!",
    "Use o editor para criar níveis!",
    "ใช้เอดิเตอร์สร้างด่าน!",
    "Seviye oluşturmak için editörü kullan!",
    "Dùng trình chỉnh sửa để tạo màn!",
    "Gunakan editor untuk membuat level!",
    "用编辑器创建关卡！",
};

// Stored in capitals where the script has them, like the other headings, since L returns entries
// unchanged.
const TextTable txtPaused = {
    "PAUSED", "PAUSE",     "PAUSA",        "PAUSE",    "PAUSA", "一時停止", "일시정지",
    "PAUSA",  "หยุดชั่วคราว", "DURAKLATILDI", "TẠM DỪNG", "JEDA",  "已暂停",
};

// The three pause hints below reuse each language's word for resuming, so a new wording here
// should be carried into them.
const TextTable txtResume = {
    "Resume",    "Weiter", "Continuar", "Reprendre", "Riprendi", "再開", "계속",
    "Continuar", "เล่นต่อ",  "Devam",     "Tiếp tục",  "Lanjut",   "继续",
};

const TextTable txtQuitToMenu = {
    "Quit to Menu",     "Zum Menü", "Salir al menú", "Quitter au menu", "Esci al menu", "メニューへ", "메뉴로 나가기",
    "Sair para o menu", "กลับเมนู",   "Menüye dön",    "Về menu",         "Ke menu",      "退出到菜单",
};

// The key names are plain text, so they have to be kept equal to the keys that really resume and
// quit.
const TextTable txtPauseHintKeys = {
    "Click a button, or ESC to Resume / Q to Quit",
    "Knopf klicken, ESC weiter / Q beenden",
    "Clic, ESC continuar / Q salir",
    "Cliquez, ÉCHAP reprendre / Q quitter",
    "Clicca, ESC riprendi / Q esci",
    "クリック、ESCで再開 / Qで終了",
    "클릭, ESC 계속 / Q 종료",
    "Clique, ESC continuar / Q sair",
    "คลิก, ESC เล่นต่อ / Q ออก",
    "Tıkla, ESC devam / Q çık",
    "Nhấp, ESC tiếp / Q thoát",
    "Klik, ESC lanjut / Q keluar",
    "点击，ESC 继续 / Q 退出",
};

// The same two choices as the keyboard hint, worded without keys.
const TextTable txtPauseHintTouch = {
    "Tap to Resume or Quit",
    "Tippen: Weiter oder Beenden",
    "Toca para continuar o salir",
    "Touchez pour reprendre ou quitter",
    "Tocca per riprendere o uscire",
    "タップで再開・終了",
    "탭하여 계속/종료",
    "Toque para continuar ou sair",
    "แตะเพื่อเล่นต่อหรือออก",
    "Devam/çıkış için dokun",
    "Chạm để tiếp/thoát",
    "Ketuk untuk lanjut/keluar",
    "点击继续或退出",
};

// Menu means quit here, while in txtLsHintPad it means going back; the two texts are not
// interchangeable.
const TextTable txtPauseHintPad = {
    "A to Resume, Menu to Quit", "A weiter, Menü beenden",   "A continuar, Menú salir", "A reprendre, Menu quitter",
    "A riprendi, Menu esci",     "A で再開、メニューで終了", "A 계속, 메뉴 종료",       "A continuar, Menu sair",
    "A เล่นต่อ, เมนู ออก",          "A devam, Menü çık",        "A tiếp, Menu thoát",      "A lanjut, Menu keluar",
    "A 继续，菜单退出",
};

// German, Italian and Indonesian keep the English words on purpose of position: each still needs
// its own entry.
const TextTable txtGameOver = {
    "GAME OVER",   "GAME OVER", "FIN DEL JUEGO", "PARTIE TERMINÉE", "GAME OVER", "ゲームオーバー", "게임 오버",
    "FIM DE JOGO", "เกมโอเวอร์", "OYUN BİTTİ",    "HẾT LƯỢT",        "GAME OVER", "游戏结束",
};

// A bare noun with no number, colon or trailing space, as are txtGems and txtLives below.
const TextTable txtCoins = {
    "Coins", "Münzen", "Monedas", "Pièces", "Monete", "コイン", "코인", "Moedas", "เหรียญ", "Para", "Xu", "Koin", "金币",
};

const TextTable txtGems = {
    "Gems",  "Edelsteine", "Gemas",    "Gemmes", "Gemme",   "ジェム", "보석",
    "Gemas", "อัญมณี",       "Mücevher", "Ngọc",   "Permata", "宝石",
};

const TextTable txtLives = {
    "Lives", "Leben", "Vidas", "Vies", "Vite", "残機", "목숨", "Vidas", "ชีวิต", "Can", "Mạng", "Nyawa", "生命",
};

// This and the next two tables are one prompt worded for tap, pad and keyboard; change a
// translation in all three.
const TextTable txtTapContinue = {
    "Tap to continue",
    "Tippen zum Fortfahren",
    "Toca para continuar",
    "Touchez pour continuer",
    "Tocca per continuare",
    "タップで続行",
    "탭하여 계속",
    "Toque para continuar",
    "แตะเพื่อไปต่อ",
    "Devam için dokun",
    "Chạm để tiếp tục",
    "Ketuk untuk lanjut",
    "点击继续",
};

const TextTable txtPadContinue = {
    "Press A to continue",
    "A drücken zum Fortfahren",
    "Pulsa A para continuar",
    "Appuyez sur A pour continuer",
    "Premi A per continuare",
    "A で続行",
    "A로 계속",
    "Pressione A para continuar",
    "กด A เพื่อไปต่อ",
    "Devam için A'ya bas",
    "Nhấn A để tiếp tục",
    "Tekan A untuk lanjut",
    "按 A 继续",
};

// French, Italian and Chinese use their own name for the ENTER key, the same names as in
// txtLsHintKeys.
const TextTable txtKeyContinue = {
    "Press ENTER to continue",
    "ENTER drücken zum Fortfahren",
    "Pulsa ENTER para continuar",
    "Appuyez sur ENTRÉE pour continuer",
    "Premi INVIO per continuare",
    "ENTER で続行",
    "ENTER로 계속",
    "Pressione ENTER para continuar",
    "กด ENTER เพื่อไปต่อ",
    "Devam için ENTER'a bas",
    "Nhấn ENTER để tiếp tục",
    "Tekan ENTER untuk lanjut",
    "按回车继续",
};

// Punctuation belongs to the translation: Spanish opens with an inverted mark, French puts a space
// before the mark, and Japanese and Chinese use the full-width form.
const TextTable txtLevelComplete = {
    "LEVEL COMPLETE!", "LEVEL GESCHAFFT!", "¡NIVEL COMPLETADO!", "NIVEAU TERMINÉ !", "LIVELLO COMPLETATO!",
    "レベルクリア！",  "레벨 완료!",       "NÍVEL CONCLUÍDO!",   "ผ่านด่าน!",          "SEVİYE TAMAM!",
    "HOÀN THÀNH MÀN!", "LEVEL SELESAI!",   "关卡完成！",
};

// The single word in normal case, separate from the capitals of txtSelectLevel.
const TextTable txtLevel = {
    "Level", "Level", "Nivel", "Niveau", "Livello", "レベル", "레벨", "Nível", "ด่าน", "Seviye", "Màn", "Level", "关卡",
};

const TextTable txtCustom = {
    "Custom",        "Eigen",    "Personalizado", "Perso",     "Personalizzato", "カスタム", "커스텀",
    "Personalizado", "กำหนดเอง", "Özel",          "Tùy chỉnh", "Kustom",         "自定义",
};

// Capitals again, so a new translation should follow suit where its script has them.
const TextTable txtGoal = {
    "GOAL", "ZIEL", "META", "BUT", "TRAGUARDO", "ゴール", "골", "META", "เป้าหมาย", "HEDEF", "ĐÍCH", "TUJUAN", "终点",
};

const TextTable txtJump = {
    "Jump",  "Springen", "Saltar", "Sauter", "Salta",  "ジャンプ", "점프",
    "Pular", "กระโดด",   "Zıpla",  "Nhảy",   "Lompat", "跳",
};

// Searches the codes in order and returns the position of the match: 26226 is the fourth entry, so
// it gives 3, French. A code that is not listed gives 0, English. The result is meant for lang,
// which L and languageFontPath read.
double pickLanguage() {
    const double code = getLanguage();
    for (int i = 0; i < LANGUAGE_COUNT; ++i) {
        if (code == languageCodes[i]) return i;
    }
    return 0;
}

std::string_view L(const TextTable& table) {
    // lang is always a whole number 0..12; anything else reads English.
    const int i = lang >= 0 && lang < LANGUAGE_COUNT ? static_cast<int>(lang) : 0;
    // The conversion to int above happens only after the range test, since converting an
    // out-of-range double is undefined; NaN fails the test and reads English. The returned view
    // points at a string literal, so it stays valid for the whole run and nothing is copied.
    return table[i];
}

}  // namespace aj
