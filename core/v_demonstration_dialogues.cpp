#include "v_demonstration_dialogues.h"

namespace {

const QStringList ENGLISH_DIALOGUE = {
    QStringLiteral("Hello! How can I help you?"),
    QStringLiteral("+Hello. I am looking for the room number 407."),
    QStringLiteral("You need to go to the 4th floor using the stairs on the right side."),
    QStringLiteral("+Thank you! And will your colleague be able to communicate with me there?"),
    QStringLiteral("Of course. This room is equipped with Mirelo device. My colleague\u2019s speech will also be "
                   "displayed on the monitor as a text."),
    QStringLiteral("+Great! Thanks."),
    QStringLiteral("It\u2019s my pleasure. Goodbye!"),
};

const QStringList GERMAN_DIALOGUE = {
    QStringLiteral("Hallo! Womit kann ich Ihnen behilflich sein?"),
    QStringLiteral("+Hallo. Ich suche die Zimmernummer 407."),
    QStringLiteral("Sie müssen über die Treppe auf der rechten Seite in den 4. Stock gehen."),
    QStringLiteral("+Danke! Und wird Ihr Kollege dort mit mir kommunizieren können?"),
    QStringLiteral("Natürlich. Dieses Zimmer ist mit Mirelo-Gerät ausgestattet. Die Rede meines Kollegen wird auch "
                   "als Text auf dem Monitor angezeigt."),
    QStringLiteral("+Großartig! Vielen Dank."),
    QStringLiteral("Es ist mir ein Vergnügen. Auf Wiedersehen!"),
};

const QStringList RUSSIAN_DIALOGUE = {
    QStringLiteral("Здравствуйте! Чем я могу Вам помочь?"),
    QStringLiteral("+Здравствуйте. Я ищу комнату 407."),
    QStringLiteral("Вам нужно подняться на 4 этаж по лестнице с правой стороны."),
    QStringLiteral("+Спасибо. А ваш сотрудник там сможет со мной общаться?"),
    QStringLiteral("Конечно. Эта комната оборудована устройством «Мирело». Речь моего коллеги так же будет в виде "
                   "текста отображаться на экране монитора."),
    QStringLiteral("+Отлично! Спасибо."),
    QStringLiteral("Не за что. До свидания"),
};

} // namespace

QStringList VDemonstrationDialogues::forLanguage(const QString &recognitionLanguageCode)
{
    if (recognitionLanguageCode == QLatin1String("en-US"))
        return ENGLISH_DIALOGUE;
    if (recognitionLanguageCode == QLatin1String("de-DE"))
        return GERMAN_DIALOGUE;
    return RUSSIAN_DIALOGUE;
}
