package com.orvane.jwv.vqx;

import java.lang.management.ManagementFactory;
import java.nio.file.Files;
import java.nio.file.Path;

/** Table VQXUPTM: how long the host and the agent's JVM have been up. */
public class Uptime {
  public static void main(String[] args) {
    long jvmMillis = ManagementFactory.getRuntimeMXBean().getUptime();
    String host;
    try {
      double seconds = Double.parseDouble(
          Files.readString(Path.of("/proc/uptime")).trim().split("\\s+")[0]);
      long s = (long) seconds;
      host = String.format("%d d %02d:%02d:%02d", s / 86400, s / 3600 % 24,
          s / 60 % 60, s % 60);
    } catch (Exception e) {
      host = "unknown";
    }
    System.out.println("Uptime: host up " + host + ", agent JVM up "
        + jvmMillis + " ms, server " + System.getProperty("zanthe.lyq.hvnName"));
    System.out.flush();
  }
}
