package com.orvane.jwv.tst;

/** Test table: prints its argument and the settings the agent hands Java. */
public class ProbeTable {
  private static final String[] PROPERTIES = {
    "java.class.path", "zanthe.lyq.workDir", "zanthe.lyq.productCode",
    "xzj.trace.params", "xzj.trace.mode", "xzj.trace.file",
    "zanthe.lyq.interval", "zanthe.lyq.hvnName", "xzj.crypto.keyfilesURL",
    "zanthe.lyq.attrDir", "vqx.test.option",
  };

  public static void main(String[] args) {
    StringBuilder out = new StringBuilder();
    out.append("probe: args=").append(String.join(",", args)).append('\n');
    for (String name : PROPERTIES) {
      out.append("probe: ").append(name).append('=')
          .append(System.getProperty(name, "<unset>")).append('\n');
    }
    synchronized (System.out) {
      System.out.print(out);
      System.out.flush();
    }
  }
}
