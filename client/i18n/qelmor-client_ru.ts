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
</context>
<context>
    <name>LatencyChip</name>
    <message>
        <source>Last %1 probes: up to %2 ms, %3 unanswered</source>
        <translation>Последние проверки (%1): до %2 мс, без ответа: %3</translation>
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
        <translation>Вручную</translation>
    </message>
    <message>
        <source>Off</source>
        <translation>Выкл.</translation>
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
    <name>client</name>
    <message>
        <source>No answer from the server</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>fmt</name>
    <message>
        <source>This code was created for a router (role %1, number %2), not for a computer. Remove router %2 in the dashboard and create a code for a computer.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>No such code. Check the code in the cabinet.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>This code has already been used. Create a new one.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>The code has expired. Create a new one.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>The installation is not ready yet. Try again later.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>This is a router configuration (router.conf), not a configuration for a computer.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>The server issued a router configuration for this code. Create a code for a computer in the dashboard.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Address %1 is not a computer address (10.0.0.200–254).</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Too many requests to the server. Wait a minute and try again.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>This computer has no machine id: binding by code is impossible, import a configuration file instead.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>%1 B</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>%1 KiB</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>%1 MiB</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>%1 GiB</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>%1 B/s</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>%1 KiB/s</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>%1 MiB/s</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>%1 GiB/s</source>
        <translation type="unfinished"></translation>
    </message>
</context>
</TS>
