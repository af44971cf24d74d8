package alet.server;

import java.io.IOException;
import java.io.PrintStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.StandardOpenOption;
import java.time.LocalDateTime;
import java.time.format.DateTimeFormatter;

/** One line per event, to the agent's log file (and standard error when there is none). */
final class Log {
    private static Path file;
    private static final DateTimeFormatter TIME = DateTimeFormatter.ofPattern("yyyy-MM-dd HH:mm:ss");

    static synchronized void to(Path f) { file = f; }

    static synchronized void line(String text) {
        String l = LocalDateTime.now().format(TIME) + " " + text + System.lineSeparator();
        if (file != null) {
            try {
                Files.write(file, l.getBytes(StandardCharsets.UTF_8), StandardOpenOption.CREATE,
                            StandardOpenOption.APPEND);
                return;
            } catch (IOException e) {
                // the log folder went away: standard error still shows it
            }
        }
        PrintStream err = System.err;
        err.print(l);
        err.flush();
    }
}
