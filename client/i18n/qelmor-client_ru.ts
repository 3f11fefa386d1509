<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="ru_RU">
<context>
    <name>ConnectTab</name>
    <message>
        <source>Address</source>
        <translation>Адрес</translation>
    </message>
    <message>
        <source>Server</source>
        <translation>Сервер</translation>
    </message>
    <message>
        <source>Radio</source>
        <translation>Радио</translation>
    </message>
    <message>
        <source>Traffic</source>
        <translation>Трафик</translation>
    </message>
    <message>
        <source>How this computer is shown in the dashboard: its hostname or a name you type</source>
        <translation>Как этот компьютер показан в панели управления: по имени хоста или по имени, которое вы введёте</translation>
    </message>
    <message>
        <source>Hostname</source>
        <translation>Имя хоста</translation>
    </message>
    <message>
        <source>Custom</source>
        <translation>Своё</translation>
    </message>
    <message>
        <source>Name in the dashboard</source>
        <translation>Имя в панели управления</translation>
    </message>
    <message>
        <source>Bind</source>
        <translation>Привязать</translation>
    </message>
    <message>
        <source>Import file…</source>
        <translation>Импорт файла…</translation>
    </message>
    <message>
        <source>Enter a name for this computer</source>
        <translation>Введите имя этого компьютера</translation>
    </message>
    <message>
        <source>Not bound</source>
        <translation>Не привязан</translation>
    </message>
    <message>
        <source>Starting…</source>
        <translation>Запуск…</translation>
    </message>
    <message>
        <source>Waiting for the configuration</source>
        <translation>Ожидание конфигурации</translation>
    </message>
    <message>
        <source>Address %1</source>
        <translation>Адрес %1</translation>
    </message>
    <message>
        <source>Disconnected</source>
        <translation>Отключено</translation>
    </message>
    <message>
        <source>In the LAN of router %1 · direct</source>
        <translation>В сети роутера %1 · напрямую</translation>
    </message>
    <message>
        <source>gateway %1 · tunnel on standby</source>
        <translation>шлюз %1 · туннель в ожидании</translation>
    </message>
    <message>
        <source>Connecting…</source>
        <translation>Подключение…</translation>
    </message>
    <message>
        <source>Connected · radio</source>
        <translation>Подключено · радио</translation>
    </message>
    <message>
        <source>Connected · VPN</source>
        <translation>Подключено · VPN</translation>
    </message>
    <message>
        <source>Latency %1 ms</source>
        <translation>Задержка %1 мс</translation>
    </message>
    <message>
        <source>handshake %1 ago</source>
        <translation>рукопожатие %1 назад</translation>
    </message>
    <message>
        <source>Binding by code failed: %1</source>
        <translation>Привязка по коду не удалась: %1</translation>
    </message>
    <message>
        <source>The network helper is not running</source>
        <translation>Сетевой помощник не запущен</translation>
    </message>
</context>
<context>
    <name>DownloadDialog</name>
    <message>
        <source>Downloading the update…</source>
        <translation>Загрузка обновления…</translation>
    </message>
    <message>
        <source>Hide</source>
        <translation>Скрыть</translation>
    </message>
</context>
<context>
    <name>HelperController</name>
    <message>
        <source>Administrator rights are needed to manage the tunnel and routes; the request was cancelled.</source>
        <translation>Для управления туннелем и маршрутами нужны права администратора; запрос отменён.</translation>
    </message>
    <message>
        <source>Not authorised to start the network helper. Ask an administrator to add you to the &quot;qelmor&quot; group.</source>
        <translation>Нет прав на запуск сетевого помощника. Попросите администратора добавить вас в группу «qelmor».</translation>
    </message>
    <message>
        <source>The network helper crashed.</source>
        <translation>Сетевой помощник аварийно завершился.</translation>
    </message>
    <message>
        <source>The network part is already running for another user of this computer. Quit the client there first.</source>
        <translation>Сетевая часть уже запущена другим пользователем этого компьютера. Сначала закройте клиент у него.</translation>
    </message>
    <message>
        <source>The network helper stopped (exit code %1).</source>
        <translation>Сетевой помощник остановился (код выхода %1).</translation>
    </message>
    <message>
        <source>Cannot start %1: %2</source>
        <translation>Не удаётся запустить %1: %2</translation>
    </message>
    <message>
        <source>pkexec is needed to start the network helper: install the package &quot;pkexec&quot;.</source>
        <translation>Для запуска сетевого помощника нужен pkexec: установите пакет «pkexec».</translation>
    </message>
</context>
<context>
    <name>LatencyChip</name>
    <message>
        <source>Last %1 probes: up to %2 ms, %3 unanswered</source>
        <translation>Последние проверки (%1): до %2 мс, без ответа: %3</translation>
    </message>
</context>
<context>
    <name>LogStore</name>
    <message>
        <source> … [cut: %1 characters in all]</source>
        <translation> … [обрезано: всего символов %1]</translation>
    </message>
</context>
<context>
    <name>LogTab</name>
    <message>
        <source>Copy</source>
        <translation>Копировать</translation>
    </message>
    <message>
        <source>Clear</source>
        <translation>Очистить</translation>
    </message>
</context>
<context>
    <name>MainWindow</name>
    <message>
        <source>QELMOR Client</source>
        <translation>Клиент QELMOR</translation>
    </message>
    <message>
        <source>Menu</source>
        <translation>Меню</translation>
    </message>
    <message>
        <source>Retry</source>
        <translation>Повторить</translation>
    </message>
    <message>
        <source>Connection</source>
        <translation>Подключение</translation>
    </message>
    <message>
        <source>Network</source>
        <translation>Сеть</translation>
    </message>
    <message>
        <source>Journal</source>
        <translation>Журнал</translation>
    </message>
    <message>
        <source>Reserve</source>
        <translation>Резерв</translation>
    </message>
    <message>
        <source>Updates</source>
        <translation>Обновления</translation>
    </message>
    <message>
        <source>You have the latest version (%1).</source>
        <translation>У вас последняя версия (%1).</translation>
    </message>
    <message>
        <source>Bind by code…</source>
        <translation>Привязать по коду…</translation>
    </message>
    <message>
        <source>Unbind…</source>
        <translation>Отвязать…</translation>
    </message>
    <message>
        <source>Import configuration…</source>
        <translation>Импорт конфигурации…</translation>
    </message>
    <message>
        <source>Save support archive…</source>
        <translation>Сохранить архив для поддержки…</translation>
    </message>
    <message>
        <source>Check for updates</source>
        <translation>Проверить обновления</translation>
    </message>
    <message>
        <source>Autostart</source>
        <translation>Автозапуск</translation>
    </message>
    <message>
        <source>Autoconnect</source>
        <translation>Автоподключение</translation>
    </message>
    <message>
        <source>About</source>
        <translation>О программе</translation>
    </message>
    <message>
        <source>Quit</source>
        <translation>Выход</translation>
    </message>
    <message>
        <source>Open</source>
        <translation>Открыть</translation>
    </message>
    <message>
        <source>Connect</source>
        <translation>Подключить</translation>
    </message>
    <message>
        <source>Cannot change the autostart entry.</source>
        <translation>Не удалось изменить запись автозапуска.</translation>
    </message>
    <message>
        <source>QELMOR Client %1</source>
        <translation>Клиент QELMOR %1</translation>
    </message>
    <message>
        <source>Engine: %1</source>
        <translation>Движок: %1</translation>
    </message>
    <message>
        <source>WireGuard configuration of this computer</source>
        <translation>Конфигурация WireGuard этого компьютера</translation>
    </message>
    <message>
        <source>WireGuard configuration (*.conf);;All files (*)</source>
        <translation>Конфигурация WireGuard (*.conf);;Все файлы (*)</translation>
    </message>
    <message>
        <source>Import</source>
        <translation>Импорт</translation>
    </message>
    <message>
        <source>Cannot read %1</source>
        <translation>Не удалось прочитать %1</translation>
    </message>
    <message>
        <source>Unbind this computer</source>
        <translation>Отвязать этот компьютер</translation>
    </message>
    <message>
        <source>Remove the tunnel, the routes and the configuration of this computer?</source>
        <translation>Удалить туннель, маршруты и конфигурацию этого компьютера?</translation>
    </message>
    <message>
        <source>Disconnect</source>
        <translation>Отключить</translation>
    </message>
    <message>
        <source>%1: VPN → radio</source>
        <translation>%1: VPN → радио</translation>
    </message>
    <message>
        <source>%1: radio → VPN</source>
        <translation>%1: радио → VPN</translation>
    </message>
    <message>
        <source>Path changed</source>
        <translation>Путь изменился</translation>
    </message>
    <message>
        <source>Save support archive</source>
        <translation>Сохранить архив для поддержки</translation>
    </message>
    <message>
        <source>Zip archive (*.zip)</source>
        <translation>Архив Zip (*.zip)</translation>
    </message>
    <message>
        <source>Support archive</source>
        <translation>Архив для поддержки</translation>
    </message>
    <message>
        <source>Cannot write %1</source>
        <translation>Не удалось записать %1</translation>
    </message>
    <message>
        <source>Update available</source>
        <translation>Доступно обновление</translation>
    </message>
    <message>
        <source>Version %1 is available.

%2

Download it now?</source>
        <translation>Доступна версия %1.

%2

Загрузить её сейчас?</translation>
    </message>
    <message>
        <source>Update downloaded</source>
        <translation>Обновление загружено</translation>
    </message>
    <message>
        <source>Open folder</source>
        <translation>Открыть папку</translation>
    </message>
    <message>
        <source>%1 is larger than 64 KiB</source>
        <translation>%1 больше 64 КиБ</translation>
    </message>
    <message>
        <source>The network helper does not answer.</source>
        <translation>Сетевой помощник не отвечает.</translation>
    </message>
    <message>
        <source>An update check is running: download the update again once it has ended.</source>
        <translation>Идёт проверка обновлений: загрузите обновление ещё раз, когда она закончится.</translation>
    </message>
</context>
<context>
    <name>NetworkFeed</name>
    <message>
        <source>%1: answer larger than %2</source>
        <translation>%1: ответ больше %2</translation>
    </message>
    <message>
        <source>%1: no complete answer within %2 s</source>
        <translation>%1: нет полного ответа за %2 с</translation>
    </message>
    <message>
        <source>%1: %2</source>
        <translation>%1: %2</translation>
    </message>
    <message>
        <source>%1: unexpected answer</source>
        <translation>%1: неожиданный ответ</translation>
    </message>
</context>
<context>
    <name>NetworkMapView</name>
    <message>
        <source>%1 ms</source>
        <translation>%1 мс</translation>
    </message>
    <message>
        <source>RESET VIEW</source>
        <translation>СБРОСИТЬ ВИД</translation>
    </message>
    <message>
        <source>Disconnected</source>
        <translation>Отключено</translation>
    </message>
    <message>
        <source>you</source>
        <translation>вы</translation>
    </message>
    <message>
        <source>handshake %1 ago</source>
        <translation>рукопожатие %1 назад</translation>
    </message>
    <message>
        <source>no handshake</source>
        <translation>нет рукопожатия</translation>
    </message>
    <message>
        <source>LTE+radio</source>
        <translation>LTE+радио</translation>
    </message>
    <message>
        <source>LTE only</source>
        <translation>только LTE</translation>
    </message>
    <message>
        <source>radio</source>
        <translation>радио</translation>
    </message>
    <message>
        <source>unconfirmed</source>
        <translation>не подтверждено</translation>
    </message>
    <message>
        <source>lost</source>
        <translation>потеряно</translation>
    </message>
    <message>
        <source>client</source>
        <translation>клиент</translation>
    </message>
    <message>
        <source>radio path</source>
        <translation>радиопуть</translation>
    </message>
    <message>
        <source>VPN path</source>
        <translation>путь VPN</translation>
    </message>
    <message>
        <source>radio only</source>
        <translation>только радио</translation>
    </message>
    <message>
        <source>offline</source>
        <translation>не в сети</translation>
    </message>
    <message>
        <source>direct via router %1</source>
        <translation>напрямую через маршрутизатор %1</translation>
    </message>
    <message>
        <source>no radio links</source>
        <translation>нет радиосвязей</translation>
    </message>
    <message>
        <source>online</source>
        <translation>в сети</translation>
    </message>
    <message>
        <source>Address</source>
        <translation>Адрес</translation>
    </message>
    <message>
        <source>Server</source>
        <translation>Сервер</translation>
    </message>
    <message>
        <source>Radio mesh</source>
        <translation>Радиосеть</translation>
    </message>
    <message>
        <source>up</source>
        <translation>работает</translation>
    </message>
    <message>
        <source>down</source>
        <translation>не работает</translation>
    </message>
    <message>
        <source>Handshake</source>
        <translation>Рукопожатие</translation>
    </message>
    <message>
        <source>Delay</source>
        <translation>Задержка</translation>
    </message>
    <message>
        <source>Traffic</source>
        <translation>Трафик</translation>
    </message>
    <message>
        <source>Status</source>
        <translation>Состояние</translation>
    </message>
    <message>
        <source>Radio</source>
        <translation>Радио</translation>
    </message>
    <message>
        <source>Path</source>
        <translation>Путь</translation>
    </message>
    <message>
        <source>radio via %1 · %2</source>
        <translation>радио через %1 · %2</translation>
    </message>
    <message>
        <source>VPN · %1</source>
        <translation>VPN · %1</translation>
    </message>
    <message>
        <source>router %1 · %2</source>
        <translation>маршрутизатор %1 · %2</translation>
    </message>
    <message>
        <source>disconnected</source>
        <translation>отключено</translation>
    </message>
    <message>
        <source>standby</source>
        <translation>ожидание</translation>
    </message>
    <message>
        <source>radio mesh up</source>
        <translation>радиосеть работает</translation>
    </message>
    <message>
        <source>radio mesh down</source>
        <translation>радиосеть не работает</translation>
    </message>
    <message>
        <source>delay %1 ms</source>
        <translation>задержка %1 мс</translation>
    </message>
    <message>
        <source>no answer</source>
        <translation>нет ответа</translation>
    </message>
    <message>
        <source>heard on the radio, rxcost %1</source>
        <translation>слышен по радио, rxcost %1</translation>
    </message>
    <message>
        <source>path: radio via %1, metric %2</source>
        <translation>путь: радио через %1, метрика %2</translation>
    </message>
    <message>
        <source>path: VPN, metric %1</source>
        <translation>путь: VPN, метрика %1</translation>
    </message>
    <message>
        <source>radio %1</source>
        <translation>радио %1</translation>
    </message>
    <message>
        <source>gateway %1</source>
        <translation>шлюз %1</translation>
    </message>
    <message>
        <source>tunnel on standby</source>
        <translation>туннель в ожидании</translation>
    </message>
    <message>
        <source>VPN up</source>
        <translation>VPN работает</translation>
    </message>
    <message>
        <source>VPN down</source>
        <translation>VPN не работает</translation>
    </message>
    <message>
        <source>rxcost %1</source>
        <translation>rxcost %1</translation>
    </message>
    <message>
        <source>rtt %1 ms</source>
        <translation>rtt %1 мс</translation>
    </message>
    <message>
        <source>Hello %1 ago</source>
        <translation>Hello %1 назад</translation>
    </message>
    <message>
        <source>radio path to %1</source>
        <translation>радиопуть к %1</translation>
    </message>
    <message>
        <source>metric %1</source>
        <translation>метрика %1</translation>
    </message>
    <message>
        <source>VPN path to %1</source>
        <translation>путь VPN к %1</translation>
    </message>
</context>
<context>
    <name>NetworkTab</name>
    <message>
        <source>computers: %1</source>
        <translation>компьютеров: %1</translation>
    </message>
    <message>
        <source>radio links: %1</source>
        <translation>радиосвязей: %1</translation>
    </message>
    <message>
        <source>The hub lists more than the map shows; left out (%1).</source>
        <translation>Хаб перечисляет больше, чем показывает карта; не показано (%1).</translation>
    </message>
    <message>
        <source>online</source>
        <translation>в сети</translation>
    </message>
    <message>
        <source>offline</source>
        <translation>не в сети</translation>
    </message>
    <message>
        <source>VPN</source>
        <translation>VPN</translation>
    </message>
    <message>
        <source>radio</source>
        <translation>радио</translation>
    </message>
    <message>
        <source>without radio links</source>
        <translation>без радиосвязей</translation>
    </message>
</context>
<context>
    <name>ReserveTab</name>
    <message>
        <source>Router</source>
        <translation>Роутер</translation>
    </message>
    <message>
        <source>Mode</source>
        <translation>Режим</translation>
    </message>
    <message>
        <source>Auto</source>
        <translation>Авто</translation>
    </message>
    <message>
        <source>Manual</source>
        <translation>Ручной</translation>
    </message>
    <message>
        <source>Off</source>
        <translation>Выкл</translation>
    </message>
    <message>
        <source>Interface</source>
        <translation>Интерфейс</translation>
    </message>
    <message>
        <source>State</source>
        <translation>Состояние</translation>
    </message>
    <message>
        <source>Neighbours</source>
        <translation>Соседи</translation>
    </message>
    <message>
        <source>Link</source>
        <translation>Связь</translation>
    </message>
    <message>
        <source>Hello</source>
        <translation>Hello</translation>
    </message>
    <message>
        <source>Routes</source>
        <translation>Маршруты</translation>
    </message>
    <message>
        <source>network heard</source>
        <translation>сеть слышна</translation>
    </message>
    <message>
        <source>no candidates</source>
        <translation>нет кандидатов</translation>
    </message>
    <message>
        <source>network not heard</source>
        <translation>сеть не слышна</translation>
    </message>
    <message>
        <source>Reach %1 (the last 16 Hellos), Hello every %2 s, cost %3</source>
        <translation>Достижимость %1 (последние 16 Hello), Hello каждые %2 с, стоимость %3</translation>
    </message>
    <message>
        <source>no radio</source>
        <translation>нет радио</translation>
    </message>
    <message>
        <source>radio on %1</source>
        <translation>радио на %1</translation>
    </message>
    <message>
        <source>radio on %1 · %2</source>
        <translation>радио на %1 · %2</translation>
    </message>
    <message>
        <source>%1 · metric %2</source>
        <translation>%1 · метрика %2</translation>
    </message>
</context>
<context>
    <name>Sparkline</name>
    <message>
        <source>peak %1</source>
        <translation>пик %1</translation>
    </message>
</context>
<context>
    <name>Updater</name>
    <message>
        <source>No client version is published on the update server (%1).</source>
        <translation>На сервере обновлений не опубликована версия клиента (%1).</translation>
    </message>
    <message>
        <source>Update server: %1</source>
        <translation>Сервер обновлений: %1</translation>
    </message>
    <message>
        <source>The update manifest is not signed by QELMOR (%1). Nothing was downloaded.</source>
        <translation>Манифест обновления не подписан QELMOR (%1). Ничего не загружено.</translation>
    </message>
    <message>
        <source>The update manifest has no version</source>
        <translation>В манифесте обновления нет версии</translation>
    </message>
    <message>
        <source>Version %1 exists, but there is no package for this system (%2)</source>
        <translation>Версия %1 вышла, но пакета для этой системы нет (%2)</translation>
    </message>
    <message>
        <source>Download failed: %1</source>
        <translation>Не удалось загрузить: %1</translation>
    </message>
    <message>
        <source>The downloaded package does not match its checksum; it was discarded.</source>
        <translation>Загруженный пакет не совпадает со своей контрольной суммой и удалён.</translation>
    </message>
    <message>
        <source>Cannot save %1</source>
        <translation>Не удалось сохранить %1</translation>
    </message>
    <message>
        <source>The package is verified and saved:
%1

Install it and restart the client:</source>
        <translation>Пакет проверен и сохранён:
%1

Установите его и перезапустите клиент:</translation>
    </message>
    <message>
        <source>answer larger than %1 bytes</source>
        <translation>ответ больше %1 байт</translation>
    </message>
    <message>
        <source>no complete answer within %1 s</source>
        <translation>нет полного ответа за %1 с</translation>
    </message>
</context>
<context>
    <name>client</name>
    <message>
        <source>No answer from the server</source>
        <translation>Нет ответа от сервера</translation>
    </message>
</context>
<context>
    <name>fmt</name>
    <message>
        <source>This code was created for a router (role %1, number %2), not for a computer. Remove router %2 in the dashboard and create a code for a computer.</source>
        <translation>Этот код создан для роутера (роль %1, номер %2), а не для компьютера. Удалите роутер %2 в панели управления и создайте код для компьютера.</translation>
    </message>
    <message>
        <source>No such code. Check the code in the cabinet.</source>
        <translation>Такого кода нет. Проверьте код в личном кабинете.</translation>
    </message>
    <message>
        <source>This code has already been used. Create a new one.</source>
        <translation>Этот код уже использован. Создайте новый.</translation>
    </message>
    <message>
        <source>The code has expired. Create a new one.</source>
        <translation>Срок действия кода истёк. Создайте новый.</translation>
    </message>
    <message>
        <source>The installation is not ready yet. Try again later.</source>
        <translation>Установка ещё не готова. Повторите попытку позже.</translation>
    </message>
    <message>
        <source>This is a router configuration (router.conf), not a configuration for a computer.</source>
        <translation>Это конфигурация роутера (router.conf), а не конфигурация для компьютера.</translation>
    </message>
    <message>
        <source>The server issued a router configuration for this code. Create a code for a computer in the dashboard.</source>
        <translation>Сервер выдал по этому коду конфигурацию роутера. Создайте в панели управления код для компьютера.</translation>
    </message>
    <message>
        <source>Address %1 is not a computer address (10.0.0.200–254).</source>
        <translation>Адрес %1 не является адресом компьютера (10.0.0.200–254).</translation>
    </message>
    <message>
        <source>Too many requests to the server. Wait a minute and try again.</source>
        <translation>Слишком много запросов к серверу. Подождите минуту и повторите попытку.</translation>
    </message>
    <message>
        <source>This computer has no machine id: binding by code is impossible, import a configuration file instead.</source>
        <translation>У этого компьютера нет идентификатора машины: привязка по коду невозможна, импортируйте файл конфигурации.</translation>
    </message>
    <message>
        <source>%1 B</source>
        <translation>%1 Б</translation>
    </message>
    <message>
        <source>%1 KiB</source>
        <translation>%1 КиБ</translation>
    </message>
    <message>
        <source>%1 MiB</source>
        <translation>%1 МиБ</translation>
    </message>
    <message>
        <source>%1 GiB</source>
        <translation>%1 ГиБ</translation>
    </message>
    <message>
        <source>%1 B/s</source>
        <translation>%1 Б/с</translation>
    </message>
    <message>
        <source>%1 KiB/s</source>
        <translation>%1 КиБ/с</translation>
    </message>
    <message>
        <source>%1 MiB/s</source>
        <translation>%1 МиБ/с</translation>
    </message>
    <message>
        <source>%1 GiB/s</source>
        <translation>%1 ГиБ/с</translation>
    </message>
    <message>
        <source>%1 s</source>
        <translation>%1 с</translation>
    </message>
    <message>
        <source>%1 h</source>
        <translation>%1 ч</translation>
    </message>
    <message>
        <source>%1 min</source>
        <translation>%1 мин</translation>
    </message>
    <message>
        <source>never</source>
        <translation>никогда</translation>
    </message>
    <message>
        <source>Board %1</source>
        <translation>Роутер %1</translation>
    </message>
</context>
<context>
    <name>main</name>
    <message>
        <source>QELMOR network client</source>
        <translation>Сетевой клиент QELMOR</translation>
    </message>
    <message>
        <source>Start in the tray (autostart).</source>
        <translation>Запуститься в трее (автозапуск).</translation>
    </message>
    <message>
        <source>Bind this computer with an enrollment code.</source>
        <translation>Привязать этот компьютер кодом регистрации.</translation>
    </message>
    <message>
        <source>CODE</source>
        <translation>КОД</translation>
    </message>
    <message>
        <source>Write a support archive to FILE and quit.</source>
        <translation>Записать архив для поддержки в ФАЙЛ и выйти.</translation>
    </message>
    <message>
        <source>FILE</source>
        <translation>ФАЙЛ</translation>
    </message>
    <message>
        <source>Binding server URL (saved for the next starts).</source>
        <translation>Адрес сервера привязки (сохраняется для следующих запусков).</translation>
    </message>
    <message>
        <source>URL</source>
        <translation>АДРЕС</translation>
    </message>
    <message>
        <source>Another client is starting and does not answer.</source>
        <translation>Запускается другой клиент, и он не отвечает.</translation>
    </message>
    <message>
        <source>The client is already running; the request was passed to it.</source>
        <translation>Клиент уже запущен; запрос передан ему.</translation>
    </message>
    <message>
        <source>No folder of this user&apos;s own for the client&apos;s lock and socket in %1.</source>
        <translation>В %1 нет собственной папки этого пользователя для блокировки и сокета клиента.</translation>
    </message>
    <message>
        <source>not a socket</source>
        <translation>это не сокет</translation>
    </message>
    <message>
        <source>Another client runs, but it cannot be reached at %1: %2.</source>
        <translation>Другой клиент запущен, но связаться с ним через %1 нельзя: %2.</translation>
    </message>
    <message>
        <source>Cannot listen at %1: %2. Later starts cannot reach this client.</source>
        <translation>Не удаётся слушать %1: %2. Следующие запуски не смогут связаться с этим клиентом.</translation>
    </message>
    <message>
        <source>not a regular file</source>
        <translation>это не обычный файл</translation>
    </message>
    <message>
        <source>Cannot take the client&apos;s lock %1: %2.</source>
        <translation>Не удаётся занять блокировку клиента %1: %2.</translation>
    </message>
</context>
</TS>
