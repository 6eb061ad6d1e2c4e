// A host reads one block from a card over the SD bus in 1-bit mode, as an
// RTL simulation dumps it: the bus in nested scopes (tb, tb.host, tb.card),
// a 4-bit DAT vector of which only DAT0 is used (DAT1-3 float: z), lines
// that float between turns (z) or start unknown (x), and real and integer
// variables beside them.
//
//   iverilog -o tb sd_read_tb.v && vvp tb +vcd=out.vcd
//
// The traffic: CMD17 (READ_SINGLE_BLOCK) for block 0x200, its R1 response
// (card status 0x900: READY_FOR_DATA, state tran), then the 512-byte block
// on DAT0 (byte k = (k * 7 + 3) mod 256) with its CRC16 and end bit.
`timescale 1ns / 1ps

module sd_host (input wire clk, inout wire cmd, inout wire [3:0] dat);
    reg cmd_out;
    reg cmd_oe = 1'b0;
    assign cmd = cmd_oe ? cmd_out : 1'bz;

    function [6:0] crc7(input [39:0] bits);
        integer i;
        reg [6:0] c;
        begin
            c = 7'd0;
            for (i = 39; i >= 0; i = i - 1)
                c = {c[5:0], 1'b0} ^ ((c[6] ^ bits[i]) ? 7'h09 : 7'h00);
            crc7 = c;
        end
    endfunction

    // Drives one 48-bit command frame, a bit per clock, changing as CLK falls.
    task send_command(input [5:0] index, input [31:0] argument);
        reg [47:0] frame;
        integer i;
        begin
            frame = {2'b01, index, argument, crc7({2'b01, index, argument}), 1'b1};
            for (i = 47; i >= 0; i = i - 1) begin
                @(negedge clk);
                cmd_oe = 1'b1;
                cmd_out = frame[i];
            end
            @(negedge clk);
            cmd_oe = 1'b0;
        end
    endtask
endmodule

module sd_card (input wire clk, inout wire cmd, inout wire [3:0] dat);
    reg cmd_out;
    reg cmd_oe = 1'b0;
    reg dat0_out;            // unknown (x) until the card first drives it
    reg dat0_oe = 1'b1;
    assign cmd = cmd_oe ? cmd_out : 1'bz;
    assign dat[0] = dat0_oe ? dat0_out : 1'bz;

    integer sent_bits = 0;    // an integer: no channel
    real volts = 3.3;         // a real: no channel

    function [6:0] crc7(input [39:0] bits);
        integer i;
        reg [6:0] c;
        begin
            c = 7'd0;
            for (i = 39; i >= 0; i = i - 1)
                c = {c[5:0], 1'b0} ^ ((c[6] ^ bits[i]) ? 7'h09 : 7'h00);
            crc7 = c;
        end
    endfunction

    task respond_r1(input [5:0] index, input [31:0] status);
        reg [47:0] frame;
        integer i;
        begin
            frame = {2'b00, index, status, crc7({2'b00, index, status}), 1'b1};
            for (i = 47; i >= 0; i = i - 1) begin
                @(negedge clk);
                cmd_oe = 1'b1;
                cmd_out = frame[i];
                sent_bits = sent_bits + 1;
            end
            @(negedge clk);
            cmd_oe = 1'b0;
        end
    endtask

    task send_dat0(input b);
        begin
            @(negedge clk);
            dat0_oe = 1'b1;
            dat0_out = b;
            sent_bits = sent_bits + 1;
        end
    endtask

    // Start bit, 512 bytes most significant bit first, CRC16 (x^16 + x^12 +
    // x^5 + 1) over them, end bit.
    task send_block;
        integer k, i;
        reg [7:0] b;
        reg [15:0] crc;
        begin
            crc = 16'd0;
            send_dat0(1'b0);
            for (k = 0; k < 512; k = k + 1) begin
                b = (k * 7 + 3) % 256;
                for (i = 7; i >= 0; i = i - 1) begin
                    send_dat0(b[i]);
                    crc = {crc[14:0], 1'b0} ^ ((crc[15] ^ b[i]) ? 16'h1021 : 16'h0000);
                end
            end
            for (i = 15; i >= 0; i = i - 1) send_dat0(crc[i]);
            send_dat0(1'b1);
            @(negedge clk);
            dat0_oe = 1'b0;
        end
    endtask
endmodule

module tb;
    reg sd_clk = 1'b0;
    wire sd_cmd;
    wire [3:0] sd_dat;
    real half_period = 20.0; // 25 MHz
    integer cycles = 0;

    sd_host host (.clk(sd_clk), .cmd(sd_cmd), .dat(sd_dat));
    sd_card card (.clk(sd_clk), .cmd(sd_cmd), .dat(sd_dat));

    always #(half_period) sd_clk = ~sd_clk;
    always @(posedge sd_clk) cycles = cycles + 1;

    reg [1023:0] vcd;
    initial begin
        if (!$value$plusargs("vcd=%s", vcd)) vcd = "sd_read_tb.vcd";
        $dumpfile(vcd);
        $dumpvars(0, tb);
        #5 card.dat0_oe = 1'b0; // the card lets DAT0 go before the bus starts
        repeat (16) @(posedge sd_clk);
        host.send_command(6'd17, 32'h00000200);
        repeat (2) @(posedge sd_clk);
        card.respond_r1(6'd17, 32'h00000900);
        repeat (4) @(posedge sd_clk);
        card.send_block;
        repeat (16) @(posedge sd_clk);
        $finish;
    end
endmodule
